#include "platform/windows/win_router.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"

namespace hushway::platform::windows {
namespace {

using Args = std::vector<std::string>;

bool IsLoopback(const core::IPAddr& a) {
  return a.Is4() ? a.V4Bytes()[0] == 127 : a == *core::IPAddr::Parse("::1");
}

std::string MaskText(const engine::TunnelConfig& config) {
  if (!config.Netmask) return "255.255.255.255";
  const auto& m = *config.Netmask;
  return fmt::format("{}.{}.{}.{}", m[0], m[1], m[2], m[3]);
}

// The host route to `server` as route.exe and netsh show it.
std::string DescribeHostRoute(const core::IPAddr& server, const WinRouter::Gateway& gw) {
  if (const auto* v4 = std::get_if<std::string>(&gw)) {
    return fmt::format("{}/32 via {}", server.ToString(), *v4);
  }
  const auto& v6 = std::get<GatewayV6>(gw);
  return fmt::format("{}/128 via {} on interface {}", server.ToString(), v6.address,
                     v6.interfaceIndex);
}

core::Result<WinRouter::Gateway> DefaultGateway(std::string_view routeTable, bool v4) {
  if (v4) {
    if (auto gw = DefaultGatewayV4(routeTable)) return WinRouter::Gateway(std::move(*gw));
  } else if (auto gw = DefaultGatewayV6(routeTable)) {
    return WinRouter::Gateway(std::move(*gw));
  }
  return core::Fail("no default gateway found");
}

bool HasHostRoute(std::string_view routeTable, const core::IPAddr& server,
                  const WinRouter::Gateway& gw) {
  if (const auto* v4 = std::get_if<std::string>(&gw)) {
    return HasHostRouteV4(routeTable, server, *v4);
  }
  return HasHostRouteV6(routeTable, server, std::get<GatewayV6>(gw));
}

}  // namespace

WinRouter::WinRouter(std::shared_ptr<CommandRunner> runner, std::shared_ptr<KillSwitch> killSwitch)
    : runner_(std::move(runner)), killSwitch_(std::move(killSwitch)) {}

core::Status WinRouter::live() const {
  if (tornDown_) return core::Fail("router: the session has ended");
  return {};
}

void WinRouter::ignore(const Args& args) {
  if (auto st = run(*runner_, args); !st) core::dbgf("router: {}", st.error().text());
}

core::Status WinRouter::Configure(engine::Device& device, const engine::TunnelConfig& config,
                                  const std::vector<core::IPAddr>& resolvers,
                                  std::optional<core::IPAddr> server) {
  std::lock_guard lock(mu_);
  if (auto st = live(); !st) return st;
  iface_ = device.Name();
  if (auto* lp = dynamic_cast<engine::luidProvider*>(&device)) luid_ = lp->LUID();
  if (serverIP_ && server && *serverIP_ != *server) deleteHostRoute(*serverIP_, gw_);
  serverIP_ = server;
  defaultRoute_ = config.DefaultRoute;

  if (!config.Address) {
    return core::Fail(fmt::format("set address on {}: no tunnel address", iface_));
  }
  if (auto st = setAddress(config); !st) return st;
  for (const char* family : {"ipv4", "ipv6"}) {
    ignore({"netsh", "interface", family, "set", "interface", "interface=" + iface_, "metric=1"});
  }
  setDNS(resolvers);
  routeResolvers(resolvers);

  // Split sessions too: a pushed range may cover the gateway, and the IPv6 half routes below
  // take all IPv6 into the tunnel, which would swallow the session's own stream.
  if (server) firstHostRoute(*server);
  if (config.DefaultRoute) {
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      ignore({"netsh", "interface", "ipv4", "add", "route", std::string("prefix=") + half,
              "interface=" + iface_, "metric=1", "store=active"});
    }
  } else {
    split_ = config.SplitInclude;
    for (const core::IPNet& n : split_) {
      ignore({"netsh", "interface", "ipv4", "add", "route", "prefix=" + n.ToString(),
              "interface=" + iface_, "metric=1", "store=active"});
    }
  }
  for (const char* half : {"::/1", "8000::/1"}) {
    ignore({"netsh", "interface", "ipv6", "add", "route", std::string("prefix=") + half,
            "interface=" + iface_, "metric=1", "store=active"});
  }
  applied_ = true;
  return {};
}

core::Status WinRouter::setAddress(const engine::TunnelConfig& config) {
  const core::IPAddr& address = *config.Address;
  std::optional<TunnelAddress6> want;
  if (!address.Is4()) {
    const int prefix = config.Prefix6.value_or(128);
    want = TunnelAddress6{iface_, core::IPNet{address, prefix > 0 && prefix <= 128 ? prefix : 128}};
  }
  // The same IPv6 address again (a reconnect) stays: connections use it as their source.
  if (address6_ && want && *address6_ == *want) return {};
  if (address6_) {
    ignore({"netsh", "interface", "ipv6", "delete", "address", "interface=" + address6_->iface,
            "address=" + address6_->net.addr.ToString()});
    address6_.reset();
  }
  if (!want) {
    return run(*runner_, {"netsh", "interface", "ip", "set", "address", "name=" + iface_,
                          "static", address.ToString(), MaskText(config)});
  }
  if (auto st = run(*runner_, {"netsh", "interface", "ipv6", "add", "address", "interface=" + iface_,
                               "address=" + want->net.ToString(), "store=active"});
      !st) {
    return st;
  }
  address6_ = std::move(want);
  return {};
}

void WinRouter::setDNS(const std::vector<core::IPAddr>& resolvers) {
  // Each family in its own context, numbered from 1 in list order: netsh's IPv4 context
  // refuses an IPv6 resolver.
  for (const bool v4 : {true, false}) {
    const std::string context = v4 ? "ip" : "ipv6";
    std::size_t index = 0;
    for (const core::IPAddr& r : resolvers) {
      if (r.Is4() != v4) continue;
      if (++index == 1) {
        ignore({"netsh", "interface", context, "set", "dns", "name=" + iface_, "static",
                r.ToString(), "validate=no"});
      } else {
        ignore({"netsh", "interface", context, "add", "dns", "name=" + iface_, r.ToString(),
                fmt::format("index={}", index), "validate=no"});
      }
    }
  }
}

void WinRouter::routeResolvers(const std::vector<core::IPAddr>& resolvers) {
  std::vector<core::IPNet> want;
  for (const core::IPAddr& r : resolvers) {
    // The gateway's own address keeps its host route on the physical path; a stub on
    // loopback is answered here.
    if ((serverIP_ && r == *serverIP_) || IsLoopback(r)) continue;
    const core::IPNet host{r, r.Is4() ? 32 : 128};
    if (std::find(want.begin(), want.end(), host) == want.end()) want.push_back(host);
  }
  for (const core::IPNet& n : dnsRoutes_) {
    if (std::find(want.begin(), want.end(), n) == want.end()) deleteTunnelRoute(n);
  }
  for (const core::IPNet& n : want) {
    if (std::find(dnsRoutes_.begin(), dnsRoutes_.end(), n) != dnsRoutes_.end()) continue;
    ignore({"netsh", "interface", n.addr.Is4() ? "ipv4" : "ipv6", "add", "route",
            "prefix=" + n.ToString(), "interface=" + iface_, "metric=1", "store=active"});
  }
  dnsRoutes_ = std::move(want);
}

void WinRouter::deleteTunnelRoute(const core::IPNet& n) {
  ignore({"netsh", "interface", n.addr.Is4() ? "ipv4" : "ipv6", "delete", "route", n.ToString(),
          iface_});
}

core::Result<std::string> WinRouter::routeTable(const core::IPAddr& server) {
  return runOutput(*runner_, {"route", "print", server.Is4() ? "-4" : "-6"});
}

void WinRouter::firstHostRoute(const core::IPAddr& server) {
  // Without a default gateway the session goes on without a host route; gw_ keeps its value.
  auto table = routeTable(server);
  if (!table) return;
  auto gw = DefaultGateway(*table, server.Is4());
  if (!gw) return;
  gw_ = std::move(*gw);
  (void)addHostRoute(server, *gw_);
}

core::Status WinRouter::addHostRoute(const core::IPAddr& server, const Gateway& gw) {
  if (const auto* v4 = std::get_if<std::string>(&gw)) {
    return run(*runner_,
               {"route", "add", server.ToString(), "mask", "255.255.255.255", *v4, "metric", "1"});
  }
  const auto& v6 = std::get<GatewayV6>(gw);
  return run(*runner_, {"netsh", "interface", "ipv6", "add", "route",
                        "prefix=" + server.ToString() + "/128", "interface=" + v6.interfaceIndex,
                        "nexthop=" + v6.address, "metric=1", "store=active"});
}

void WinRouter::deleteHostRoute(const core::IPAddr& server, const std::optional<Gateway>& via) {
  if (server.Is4()) {
    ignore({"route", "delete", server.ToString()});
    return;
  }
  const auto* v6 = via ? std::get_if<GatewayV6>(&*via) : nullptr;
  if (v6 == nullptr) return;
  ignore({"netsh", "interface", "ipv6", "delete", "route", "prefix=" + server.ToString() + "/128",
          "interface=" + v6->interfaceIndex, "nexthop=" + v6->address});
}

core::Status WinRouter::Teardown() {
  std::lock_guard lock(mu_);
  tornDown_ = true;
  closeKillSwitch();
  if (!applied_) return {};
  // The IPv4 pair is deleted after a split-tunnel session too, where it was never added.
  ignore({"netsh", "interface", "ipv6", "delete", "route", "::/1", iface_});
  ignore({"netsh", "interface", "ipv6", "delete", "route", "8000::/1", iface_});
  ignore({"netsh", "interface", "ipv4", "delete", "route", "0.0.0.0/1", iface_});
  ignore({"netsh", "interface", "ipv4", "delete", "route", "128.0.0.0/1", iface_});
  if (serverIP_) deleteHostRoute(*serverIP_, gw_);
  for (const core::IPNet& n : split_) deleteTunnelRoute(n);
  for (const core::IPNet& n : dnsRoutes_) deleteTunnelRoute(n);
  split_.clear();
  dnsRoutes_.clear();
  applied_ = false;
  return {};
}

core::Status WinRouter::SetDNS(const std::vector<core::IPAddr>& resolvers) {
  std::lock_guard lock(mu_);
  if (auto st = live(); !st) return st;
  if (!applied_) return {};
  setDNS(resolvers);
  routeResolvers(resolvers);
  ignore({"ipconfig", "/flushdns"});
  return {};
}

core::Status WinRouter::EnableFirewall(const engine::FilterPolicy& policy) {
  std::lock_guard lock(mu_);
  if (auto st = live(); !st) return st;
  if (luid_ == 0) return core::Fail("no adapter LUID");
  if (!defaultRoute_) return core::Fail("split-tunnel session: firewall not used");
  if (!killSwitch_) return core::Fail("this build has no kill switch");
  return killSwitch_->Enable(luid_, policy.resolvers, policy.allowLAN, this);
}

void WinRouter::closeKillSwitch() {
  if (killSwitch_) killSwitch_->Close(this);
}

core::Status WinRouter::RefreshServerRoute() {
  std::lock_guard lock(mu_);
  if (auto st = live(); !st) return st;
  return refreshServerRoute();
}

core::Status WinRouter::SetServerRoute(const core::IPAddr& server) {
  std::lock_guard lock(mu_);
  if (auto st = live(); !st) return st;
  if (serverIP_ && *serverIP_ != server) deleteHostRoute(*serverIP_, gw_);
  serverIP_ = server;
  gw_.reset();
  return refreshServerRoute();
}

core::Status WinRouter::refreshServerRoute() {
  if (!applied_ || !serverIP_) return {};
  auto table = routeTable(*serverIP_);
  if (!table) return std::unexpected(table.error());
  auto gw = DefaultGateway(*table, serverIP_->Is4());
  if (!gw) return std::unexpected(gw.error());
  if (gw_ == *gw) return restoreHostRoute(*table);
  deleteHostRoute(*serverIP_, gw_ ? gw_ : *gw);
  gw_ = std::move(*gw);
  return addHostRoute(*serverIP_, *gw_);
}

core::Status WinRouter::restoreHostRoute(std::string_view routeTable) {
  if (HasHostRoute(routeTable, *serverIP_, *gw_)) return {};
  const std::string route = DescribeHostRoute(*serverIP_, *gw_);
  if (auto st = addHostRoute(*serverIP_, *gw_); !st) {
    return std::unexpected(
        core::Error::Wrap(fmt::format("restore host route {}: ", route), st.error()));
  }
  core::logf("router: host route {} restored", route);
  return {};
}

}  // namespace hushway::platform::windows
