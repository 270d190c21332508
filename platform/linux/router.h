// The engine's Router on Linux, with DNS, kill switch and server route: the tunnel address on
// the TUN interface, routes over route netlink (two half routes per family, or the pushed
// networks for IPv4 in a split tunnel; a host route through the tunnel to each resolver, so
// that one in a local network range is not reached around it; and in every session a host
// route to the gateway through the physical default route), resolvers through a
// ResolverManager and the nftables kill switch.
//
// Only opening its route netlink socket and the address step can fail Configure; every other
// failed step is logged and the session goes on with less protection. The router keeps its
// sockets (route netlink, nftables) from its first use to Teardown, so a session at the
// descriptor limit can still be changed and taken down. Teardown removes exactly what this router added, and a router
// that has been torn down refuses every later call, so a late call can never leave a route or
// a kill switch behind a session that has ended. Operations of one router run one at a time
// (op_mu_); the kill switch has its own process-wide lock, taken after op_mu_.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/interfaces.h"
#include "platform/linux/netlink_message.h"
#include "platform/linux/nftables.h"
#include "platform/linux/resolvers.h"
#include "platform/linux/rtnetlink.h"

namespace hushway::platform {


class LinuxRouter final : public engine::Router,
                          public engine::dnsSetter,
                          public engine::firewaller,
                          public engine::serverRouter {
 public:
  explicit LinuxRouter(std::unique_ptr<ResolverManager> resolvers);

  core::Status Configure(engine::Device& device, const engine::TunnelConfig& config,
                         const std::vector<core::IPAddr>& resolvers,
                         std::optional<core::IPAddr> server) override;
  core::Status Teardown() override;
  core::Status SetDNS(const std::vector<core::IPAddr>& resolvers) override;
  core::Status EnableFirewall(const engine::FilterPolicy& policy) override;
  core::Status RefreshServerRoute() override;
  core::Status SetServerRoute(const core::IPAddr& server) override;

 private:
  // All below run with op_mu_ held.
  // The only step whose failure fails Configure.
  core::Status setAddress(Rtnl& rtnl, const engine::TunnelConfig& config);
  void setDNS(const std::vector<core::IPAddr>& resolvers);
  // keepHostRoute, its failure logged.
  void ensureHostRoute(Rtnl& rtnl);
  // The host route to serverIP_ through the current physical default route: added, moved to
  // a new gateway, or put back when the kernel removed it (the link went down meanwhile).
  core::Status keepHostRoute(Rtnl& rtnl);
  core::Status restoreHostRoute(Rtnl& rtnl);
  // The physical default route for the server's family, not through the tunnel.
  core::Result<std::optional<nl::RouteInfo>> defaultGateway(Rtnl& rtnl);
  core::Status addHostRoute(Rtnl& rtnl, const nl::RouteInfo& gw);
  void deleteHostRoute(Rtnl& rtnl);
  core::Status refreshServerRoute();
  // Brings the tunnel routes to `want`: removes ours that are no longer wanted, adds the rest.
  void syncRoutes(Rtnl& rtnl, const std::vector<nl::RouteSpec>& want);
  // The tunnel's routes and the resolvers' host routes through it.
  std::vector<nl::RouteSpec> wantedRoutes() const;

  // Refuses a call on a router that has been torn down.
  core::Status live() const;

  std::mutex op_mu_;  // serialises operations; guards every field below
  const std::unique_ptr<ResolverManager> resolvers_;
  // Opened by the first Configure and EnableFirewall and kept until Teardown, so that every
  // later change, and the teardown above all, needs no new descriptor.
  std::optional<Rtnl> rtnl_;
  std::unique_ptr<NftSession> nft_;
  std::string iface_;
  int index_ = 0;
  std::uint64_t luid_ = 0;
  std::optional<core::IPAddr> serverIP_;    // kept after Teardown
  std::optional<nl::RouteInfo> gw_;         // the default route the host route goes through
  std::optional<nl::RouteSpec> hostRoute_;  // the host route we added
  std::vector<nl::RouteSpec> routes_;       // tunnel routes we added, in order
  std::vector<nl::RouteSpec> tunnelRoutes_;  // what the tunnel config asks for
  std::vector<core::IPAddr> dnsServers_;     // the session's resolvers
  std::optional<core::IPNet> address_;      // the address we set
  bool dnsSet_ = false;
  bool defaultRoute_ = false;
  bool applied_ = false;
  bool tornDown_ = false;
};

struct RouterOptions {
  std::filesystem::path resolvConf = "/etc/resolv.conf";
  // Chosen from the system (systemd-resolved or resolvConf) when not given.
  std::unique_ptr<ResolverManager> resolvers;
};

// A router for one session.
std::unique_ptr<LinuxRouter> newPlatformRouter(RouterOptions options = {});

// Readies the system for sessions, once per process and before anything dials a gateway:
// repairs what a crashed run left (RecoverAfterCrash) and registers the mark that lets gateway
// sockets through the kill switch. A socket dialled before this would carry no mark and be
// cut off by the first session's kill switch.
void PrepareSessions(const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// Removes a kill-switch table and host routes of a run that has ended, and restores a
// resolv.conf it replaced; what a live session put in place stays. Returns what it removed,
// one phrase each for people ("the route 198.18.0.1/32 via 192.168.77.1 dev 2").
std::vector<std::string> RecoverAfterCrash(
    const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

}  // namespace hushway::platform
