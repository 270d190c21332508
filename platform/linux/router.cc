/*
 * Puts a session onto the host's network and takes it off again: tunnel address, routes, resolvers
 * and kill switch, plus one host route that keeps the gateway reachable outside the tunnel.
 * Configure applies these and records what it did; later calls compare the wanted state with that
 * record, and Teardown undoes it and bars further use. The public operations take op_mu_ and leave
 * the work to private helpers, which expect it to be held. The free functions at the end clear
 * away what a crashed run left behind and create the router.
 */
#include "platform/linux/router.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/log.h"
#include "engine/net/protect.h"
#include "platform/linux/kill_switch.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/rtnetlink.h"

namespace hushway::platform {
namespace {

// RecoverAfterCrash takes an interface of this name as the sign of a live tunnel. Were the adapter
// named differently, the routes of a running session would be taken for leftovers.
constexpr const char* kDeviceName = "Hushway";

// `cidr` must be a valid literal, since the parse result is dereferenced unchecked.
nl::RouteSpec DeviceRoute(const char* cidr, int index) {
  return {*core::IPNet::Parse(cidr), std::nullopt, index, 0};
}

int FamilyOf(const core::IPAddr& a) { return a.Is4() ? AF_INET : AF_INET6; }
int HostPrefix(const core::IPAddr& a) { return a.Is4() ? 32 : 128; }

bool IsLoopback(const core::IPAddr& a) {
  return a.Is4() ? a.V4Bytes()[0] == 127 : a == *core::IPAddr::Parse("::1");
}

// The metric is left out on purpose: a default route that only changes priority still leads to the
// same next hop, so the host route stays valid.
bool SameGateway(const nl::RouteInfo& a, const nl::RouteInfo& b) {
  return a.gateway == b.gateway && a.oif == b.oif;
}

std::string Describe(const nl::RouteSpec& r, const std::string& iface) {
  return r.via ? nl::RouteText(r) : fmt::format("{} dev {}", nl::RouteText(r), iface);
}

}  // namespace

LinuxRouter::LinuxRouter(std::unique_ptr<ResolverManager> resolvers)
    : resolvers_(std::move(resolvers)) {}

// Teardown sets the flag and nothing here clears it, so a router serves one session. Call with
// op_mu_ held.
core::Status LinuxRouter::live() const {
  if (tornDown_) return core::Fail("router: the session has ended");
  return {};
}

// May be called again on a running session. The address comes first because changing it can flush
// routes, and the host route precedes the tunnel routes so that gateway traffic does not fall into
// them. Once the netlink sockets are open only a failed address ends the call; trouble with
// resolvers or routes is logged and the session goes on.
core::Status LinuxRouter::Configure(engine::Device& device, const engine::TunnelConfig& config,
                                    const std::vector<core::IPAddr>& resolvers,
                                    std::optional<core::IPAddr> server) {
  std::lock_guard lock(op_mu_);
  if (auto st = live(); !st) return st;
  if (!rtnl_) {
    auto opened = Rtnl::Open();
    if (!opened) return std::unexpected(opened.error());
    rtnl_.emplace(std::move(*opened));
  }
  Rtnl* rtnl = &*rtnl_;
  iface_ = device.Name();
  if (auto* lp = dynamic_cast<engine::luidProvider*>(&device)) luid_ = lp->LUID();
  index_ = static_cast<int>(luid_);
  // Index 0 names no interface, so the adapter is looked up by name. This fills only index_; luid_
  // stays 0, and EnableFirewall then refuses.
  if (index_ == 0) {
    if (auto link = rtnl->LinkByName(iface_); link && *link) index_ = (*link)->index;
  }
  // keepHostRoute compares gateways, not destinations. If the route to the old server were still
  // recorded, an unchanged gateway would make it restore that one and the new server would get
  // none.
  if (serverIP_ && server && *serverIP_ != *server) deleteHostRoute(*rtnl);
  serverIP_ = server;
  defaultRoute_ = config.DefaultRoute;

  if (auto st = setAddress(*rtnl, config); !st) return st;
  setDNS(resolvers);

  // Split sessions too: a pushed range may cover the gateway, and all IPv6 goes into the
  // tunnel, which would swallow the session's own stream.
  if (server) ensureHostRoute(*rtnl);
  tunnelRoutes_.clear();
  if (config.DefaultRoute) {
    tunnelRoutes_.push_back(DeviceRoute("0.0.0.0/1", index_));
    tunnelRoutes_.push_back(DeviceRoute("128.0.0.0/1", index_));
  } else {
    for (const core::IPNet& n : config.SplitInclude) {
      tunnelRoutes_.push_back({n, std::nullopt, index_, 0});
    }
  }
  // IPv6 always goes into the tunnel, also in a split tunnel.
  tunnelRoutes_.push_back(DeviceRoute("::/1", index_));
  tunnelRoutes_.push_back(DeviceRoute("8000::/1", index_));
  // Stored before wantedRoutes runs, which reads it.
  dnsServers_ = resolvers;
  syncRoutes(*rtnl, wantedRoutes());
  // The first Configure can fail only before it has changed the system, so Teardown may skip the
  // undo while this is false.
  applied_ = true;
  return {};
}

std::vector<nl::RouteSpec> LinuxRouter::wantedRoutes() const {
  std::vector<nl::RouteSpec> want = tunnelRoutes_;
  for (const core::IPAddr& r : dnsServers_) {
    // The gateway's own address keeps its host route on the physical path; a stub on
    // loopback is answered here.
    if ((serverIP_ && r == *serverIP_) || IsLoopback(r)) continue;
    const nl::RouteSpec host{{r, HostPrefix(r)}, std::nullopt, index_, 0};
    // A resolver listed twice, or already included as a single-address range, must not appear
    // twice.
    if (std::find(want.begin(), want.end(), host) == want.end()) want.push_back(host);
  }
  return want;
}

core::Status LinuxRouter::setAddress(Rtnl& rtnl, const engine::TunnelConfig& config) {
  if (!config.Address) {
    return core::Fail(fmt::format("set address on {}: no tunnel address", iface_));
  }
  // Without a usable mask the address stands alone (/32, /128).
  int prefix = 0;
  if (config.Address->Is4()) {
    if (config.Netmask) prefix = core::PrefixLength(*config.Netmask);
  } else {
    prefix = config.Prefix6.value_or(0);
  }
  if (prefix == 0) prefix = HostPrefix(*config.Address);
  const core::IPNet local{*config.Address, prefix};
  // Removing the old address first also flushes the IPv4 routes through the interface (and
  // removing it after the new one would take a new secondary address of the same network
  // with it); Configure's syncRoutes puts the routes back.
  if (address_ && *address_ != local) {
    if (auto st = rtnl.DeleteAddress(index_, *address_); !st) {
      core::logf("router: remove address {} from {}: {}", address_->ToString(), iface_,
                 st.error().text());
    }
    // Cleared before the new address is tried, so that if the add fails Teardown does not go after
    // the old one again.
    address_.reset();
  }
  // Runs for an unchanged address too, so one that was dropped meanwhile is set again.
  if (auto st = rtnl.AddAddress(index_, local); !st) {
    return std::unexpected(core::Error::Wrap(
        fmt::format("set address {} on {}: ", local.ToString(), iface_), st.error()));
  }
  address_ = local;
  return {};
}

// For Configure, which carries on without the host route; refreshServerRoute hands the same error
// to its caller instead. serverIP_ must be set.
void LinuxRouter::ensureHostRoute(Rtnl& rtnl) {
  if (auto st = keepHostRoute(rtnl); !st) {
    core::logf("router: no host route to {}: {}", serverIP_->ToString(), st.error().text());
  }
}

// With the same next hop the recorded route is only checked and put back if needed; with a new
// one, as after a move from cable to Wi-Fi, it is replaced. When no default route is found, the
// existing host route is left as it is.
core::Status LinuxRouter::keepHostRoute(Rtnl& rtnl) {
  auto gw = defaultGateway(rtnl);
  if (!gw) return std::unexpected(gw.error());
  if (!*gw) return core::Fail("no default gateway found");
  if (hostRoute_ && gw_ && SameGateway(*gw_, **gw)) return restoreHostRoute(rtnl);
  deleteHostRoute(rtnl);
  // Remembered before the add. If that fails, hostRoute_ stays empty, so the next call tries a
  // fresh add rather than a restore.
  gw_ = **gw;
  return addHostRoute(rtnl, **gw);
}

core::Status LinuxRouter::restoreHostRoute(Rtnl& rtnl) {
  bool existed = false;
  auto st = rtnl.AddRoute(*hostRoute_, &existed);
  // Adding doubles as the check: "existed" means the route never went away. It is tested before
  // the status because AddRoute can report it together with an error.
  if (existed) return {};
  if (!st) {
    return std::unexpected(core::Error::Wrap(
        fmt::format("restore host route {}: ", Describe(*hostRoute_, iface_)), st.error()));
  }
  core::logf("router: host route {} restored", Describe(*hostRoute_, iface_));
  return {};
}

// Brings the kernel in line with `want`: first removes recorded routes no longer wanted, then adds
// the wanted ones. routes_ lists only routes this router added, which is what Teardown may delete.
void LinuxRouter::syncRoutes(Rtnl& rtnl, const std::vector<nl::RouteSpec>& want) {
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (std::find(want.begin(), want.end(), *it) != want.end()) {
      ++it;
      continue;
    }
    if (auto st = rtnl.DeleteRoute(*it); !st) {
      core::logf("router: delete route {}: {}", Describe(*it, iface_), st.error().text());
    }
    // Leaves the record even if the delete failed, so it is not tried again later.
    it = routes_.erase(it);
  }
  // Every wanted route is added again: the kernel may have dropped one of ours meanwhile.
  for (const nl::RouteSpec& r : want) {
    const bool ours = std::find(routes_.begin(), routes_.end(), r) != routes_.end();
    bool existed = false;
    if (auto st = rtnl.AddRoute(r, &existed); !st) {
      // One that was there before us is not ours: it stays when we go.
      if (!(ours && existed)) {
        core::logf("router: add route {}: {}", Describe(r, iface_), st.error().text());
      }
      continue;
    }
    // Recorded once, on the first successful add; a re-added route is already in the list.
    if (!ours) routes_.push_back(r);
  }
}

void LinuxRouter::setDNS(const std::vector<core::IPAddr>& resolvers) {
  if (resolvers.empty()) return;
  // Set before the attempt, so that a Set failing halfway is still reverted by Teardown.
  dnsSet_ = true;
  if (auto st = resolvers_->Set(index_, resolvers); !st) {
    core::logf("dns: {}", st.error().text());
  }
}

// An error means the routes could not be read; an empty optional means there is no default route
// in the server's family.
core::Result<std::optional<nl::RouteInfo>> LinuxRouter::defaultGateway(Rtnl& rtnl) {
  const int family = FamilyOf(*serverIP_);
  auto routes = rtnl.Routes(family);
  if (!routes) return std::unexpected(routes.error());
  // The tunnel's own index is excluded: a default route through it would send the gateway
  // connection into the tunnel it carries.
  return LowestMetricDefault(*routes, family, index_);
}

core::Status LinuxRouter::addHostRoute(Rtnl& rtnl, const nl::RouteInfo& gw) {
  const nl::RouteSpec r{{*serverIP_, HostPrefix(*serverIP_)}, gw.gateway, gw.oif, 0};
  if (auto st = rtnl.AddRoute(r); !st) {
    core::logf("router: add host route {}: {}", Describe(r, iface_), st.error().text());
    return std::unexpected(
        core::Error::Wrap(fmt::format("add host route {}: ", Describe(r, iface_)), st.error()));
  }
  // Recorded only after the add succeeded, so deleteHostRoute does not remove a route this router
  // failed to install.
  hostRoute_ = r;
  return {};
}

void LinuxRouter::deleteHostRoute(Rtnl& rtnl) {
  if (!hostRoute_) return;
  if (auto st = rtnl.DeleteRoute(*hostRoute_); !st) {
    core::logf("router: delete host route {}: {}", Describe(*hostRoute_, iface_),
               st.error().text());
  }
  hostRoute_.reset();
}

// Also ends a session that was never configured. Failed deletions go to the debug log only, since
// an adapter that is already gone has taken its address and routes with it.
core::Status LinuxRouter::Teardown() {
  std::lock_guard lock(op_mu_);
  tornDown_ = true;
  // Must precede the reset, because the removal runs on this very nftables session.
  if (nft_) DisableKillSwitch(this, *nft_);
  nft_.reset();
  if (!applied_) {
    rtnl_.reset();
    return {};
  }
  // The sockets opened by Configure serve the teardown, so it needs no new descriptor.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (auto st = rtnl_->DeleteRoute(*it); !st) {
      core::dbgf("router: delete route {}: {}", Describe(*it, iface_), st.error().text());
    }
  }
  deleteHostRoute(*rtnl_);
  if (address_) {
    if (auto st = rtnl_->DeleteAddress(index_, *address_); !st) {
      core::dbgf("router: remove address {}: {}", address_->ToString(), st.error().text());
    }
  }
  rtnl_.reset();
  if (dnsSet_) resolvers_->Revert(index_);
  routes_.clear();
  tunnelRoutes_.clear();
  dnsServers_.clear();
  hostRoute_.reset();
  address_.reset();
  dnsSet_ = false;
  applied_ = false;
  return {};
}

// Before Configure this succeeds without doing anything, as Configure brings its own list.
// Afterwards the cache is flushed once the new resolvers are set, and syncRoutes swaps the old
// resolvers' host routes for the new ones.
core::Status LinuxRouter::SetDNS(const std::vector<core::IPAddr>& resolvers) {
  std::lock_guard lock(op_mu_);
  if (auto st = live(); !st) return st;
  if (!applied_) return {};
  setDNS(resolvers);
  if (auto st = resolvers_->Flush(); !st) core::logf("dns: {}", st.error().text());
  dnsServers_ = resolvers;
  syncRoutes(*rtnl_, wantedRoutes());
  return {};
}

// DNS to the session's resolvers passes because it goes through the tunnel (their host
// routes), so the table needs no list of them.
core::Status LinuxRouter::EnableFirewall(const engine::FilterPolicy& policy) {
  std::lock_guard lock(op_mu_);
  if (auto st = live(); !st) return st;
  if (luid_ == 0) return core::Fail("no adapter LUID");
  // Split sessions leave other traffic on the physical path, which a kill switch would cut.
  if (!defaultRoute_) return core::Fail("split-tunnel session: firewall not used");
  // Without the mark the kill switch would cut the session's own gateway connection.
  if (!net::SocketProtectInstalled()) return core::Fail("gateway sockets are not marked");
  // Kept until Teardown, which then needs no new descriptor to lift the kill switch.
  if (!nft_) {
    auto opened = NftSession::Open();
    if (!opened) return std::unexpected(opened.error());
    nft_ = std::move(*opened);
  }
  // The interface goes in by name, which spares libnftables an extra socket for each command. The
  // process id lets a later run tell whether the table's owner is still alive.
  return EnableKillSwitch(
      {iface_, policy.allowLAN, static_cast<int>(::getpid()), resolvers_->LocalStubs()}, this,
      *nft_);
}

core::Status LinuxRouter::RefreshServerRoute() {
  std::lock_guard lock(op_mu_);
  if (auto st = live(); !st) return st;
  return refreshServerRoute();
}

core::Status LinuxRouter::SetServerRoute(const core::IPAddr& server) {
  std::lock_guard lock(op_mu_);
  if (auto st = live(); !st) return st;
  if (serverIP_ && *serverIP_ != server && rtnl_) deleteHostRoute(*rtnl_);
  serverIP_ = server;
  // Forgetting the gateway forces keepHostRoute to replace the route, even when neither server nor
  // gateway has changed.
  gw_.reset();
  return refreshServerRoute();
}

// Separate from the public method because SetServerRoute needs the same work while it already
// holds op_mu_. Without an applied session or a server address there is nothing to refresh.
core::Status LinuxRouter::refreshServerRoute() {
  if (!applied_ || !serverIP_) return {};
  return keepHostRoute(*rtnl_);
}

// Returns a readable line for each thing removed. The steps are independent: one that fails is
// logged or skipped and does not stop the next.
std::vector<std::string> RecoverAfterCrash(const std::filesystem::path& resolv_conf) {
  std::vector<std::string> removed;
  if (auto table = RemoveStaleKillSwitch(); !table) {
    core::logf("firewall: remove stale kill switch: {}", table.error().text());
  } else if (*table) {
    removed.push_back(fmt::format("the kill switch of process {} (nftables table {})", **table,
                                  kKillSwitchTable));
  }
  if (auto owner = ResolvConf::Recover(resolv_conf)) {
    removed.push_back(fmt::format("{} of process {} (the original is back)",
                                  resolv_conf.string(), *owner));
  }
  // Half routes vanish with the interface; host routes to a gateway do not. Without a live
  // tunnel interface, any route carrying our protocol number is a leftover.
  auto rtnl = Rtnl::Open();
  if (!rtnl) return removed;
  // A failed lookup counts like a live interface: the routes stay unless the tunnel is known to be
  // absent.
  if (auto link = rtnl->LinkByName(kDeviceName); !link || *link) return removed;
  for (int family : {AF_INET, AF_INET6}) {
    auto routes = rtnl->Routes(family);
    if (!routes) continue;
    for (const nl::RouteInfo& r : *routes) {
      if (r.protocol != nl::kRouteProtocol) continue;
      // Built from the kernel's answer, metric included, because that can differ from the one
      // requested: an IPv6 route added with 0 is listed with 1024.
      const nl::RouteSpec spec{r.dst, r.gateway, r.oif, r.priority};
      if (auto st = rtnl->DeleteRoute(spec); st) {
        core::logf("router: removed route {} left by an earlier run", nl::RouteText(spec));
        removed.push_back(fmt::format("the route {}", nl::RouteText(spec)));
      }
    }
  }
  return removed;
}

// Runs once per process; later calls do nothing, even with another path, and concurrent callers
// wait until the first has finished. EnableFirewall depends on the marking done here.
void PrepareSessions(const std::filesystem::path& resolv_conf) {
  static std::once_flag once;
  std::call_once(once, [&] {
    MarkGatewaySockets();
    RecoverAfterCrash(resolv_conf);
  });
}

// A manager passed in the options takes precedence, and resolvConf is then not used here.
std::unique_ptr<LinuxRouter> newPlatformRouter(RouterOptions options) {
  auto resolvers =
      options.resolvers ? std::move(options.resolvers) : NewResolverManager(options.resolvConf);
  return std::make_unique<LinuxRouter>(std::move(resolvers));
}

}  // namespace hushway::platform
