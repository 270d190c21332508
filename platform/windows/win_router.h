// The engine's Router on Windows, with DNS, kill switch and server route. Everything except
// the kill switch is done by running netsh.exe, route.exe and ipconfig.exe: the tunnel address
// on the adapter, the adapter as the preferred interface, its resolvers with a host route
// through the tunnel to each (so that one in a local network range is not reached around it),
// two half routes per family (or the pushed networks for IPv4 in a split tunnel) and, in
// every session, a host route to the gateway through the physical default gateway, so the
// tunnel's own packets do not loop into it.
//
// Only the address step can fail Configure; every other command's failure is ignored and
// leaves the session up with less protection. Teardown removes what this router added, and a
// router that has been torn down refuses every later call, so a late call can never leave a
// route or a kill switch behind a session that has ended. An IPv4 gateway gets its host
// route through route.exe; an IPv6 gateway through netsh on the IPv6 default route's
// interface (the half routes ::/1 and 8000::/1 would otherwise send its packets into the
// tunnel too). A refresh (every network change, every reconnect attempt) moves the host route
// to a new default gateway, and puts it back when Windows removed it with an interface that
// went down and came back.
//
// Operations of one router run one at a time (mu_); the kill switch serialises itself
// process-wide, knows each router as the owner of the filters it put in place, and is only
// called with mu_ held, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/interfaces.h"
#include "platform/windows/command_runner.h"
#include "platform/windows/kill_switch.h"
#include "platform/windows/route_print.h"

namespace hushway::platform::windows {

class WinRouter final : public engine::Router,
                        public engine::dnsSetter,
                        public engine::firewaller,
                        public engine::serverRouter {
 public:
  // Both are shared with other routers of the process; `killSwitch` may be null (then
  // EnableFirewall fails and the session keeps route-based protection only).
  WinRouter(std::shared_ptr<CommandRunner> runner, std::shared_ptr<KillSwitch> killSwitch);

  core::Status Configure(engine::Device& device, const engine::TunnelConfig& config,
                         const std::vector<core::IPAddr>& resolvers,
                         std::optional<core::IPAddr> server) override;
  core::Status Teardown() override;
  core::Status SetDNS(const std::vector<core::IPAddr>& resolvers) override;
  core::Status EnableFirewall(const engine::FilterPolicy& policy) override;
  core::Status RefreshServerRoute() override;
  core::Status SetServerRoute(const core::IPAddr& server) override;

  // The physical gateway a host route goes through: dotted IPv4 text, or an IPv6 next hop
  // with its interface.
  using Gateway = std::variant<std::string, GatewayV6>;

 private:
  // An IPv6 tunnel address this router added, on the adapter it added it to.
  struct TunnelAddress6 {
    std::string iface;
    core::IPNet net;
    bool operator==(const TunnelAddress6&) const = default;
  };

  // All below run with mu_ held.
  // Refuses a call on a router that has been torn down.
  core::Status live() const;
  void ignore(const std::vector<std::string>& args);
  // The tunnel address: IPv4 through "ip set address" with the mask, IPv6 added in the IPv6
  // context with its prefix. Only this step's failure fails Configure.
  core::Status setAddress(const engine::TunnelConfig& config);
  void setDNS(const std::vector<core::IPAddr>& resolvers);
  // Brings the resolvers' host routes through the tunnel to `resolvers`.
  void routeResolvers(const std::vector<core::IPAddr>& resolvers);
  void deleteTunnelRoute(const core::IPNet& n);
  // route.exe's table of `server`'s family.
  core::Result<std::string> routeTable(const core::IPAddr& server);
  // Configure's host route: added through the current default gateway, failures ignored.
  void firstHostRoute(const core::IPAddr& server);
  core::Status addHostRoute(const core::IPAddr& server, const Gateway& gw);
  // Removes the host route to `server`; an IPv6 one only through a known gateway.
  void deleteHostRoute(const core::IPAddr& server, const std::optional<Gateway>& via);
  // The host route to serverIP_ through the current default gateway: moved to a new gateway,
  // or put back when Windows removed it with its interface (which went down meanwhile).
  core::Status refreshServerRoute();
  // Adds the host route through gw_ unless `routeTable` shows it in place.
  core::Status restoreHostRoute(std::string_view routeTable);
  void closeKillSwitch();

  const std::shared_ptr<CommandRunner> runner_;
  const std::shared_ptr<KillSwitch> killSwitch_;

  std::mutex mu_;  // serialises operations; guards every field below
  std::string iface_;
  std::optional<core::IPAddr> serverIP_;  // kept after Teardown
  std::optional<Gateway> gw_;             // empty when no host route is known
  std::vector<core::IPNet> split_;
  std::vector<core::IPNet> dnsRoutes_;  // the resolvers' host routes through the tunnel
  std::optional<TunnelAddress6> address6_;  // gone with the adapter, as the IPv4 address is
  bool defaultRoute_ = false;
  std::uint64_t luid_ = 0;
  bool applied_ = false;
  bool tornDown_ = false;
};

}  // namespace hushway::platform::windows
