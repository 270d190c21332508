#include "platform/linux/default_gateway.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "platform/linux/rtnetlink.h"

namespace hushway::platform {

std::optional<app::LinkGateway> DefaultGateway() {
  auto rtnl = Rtnl::Open();
  if (!rtnl) return std::nullopt;
  for (const int family : {AF_INET, AF_INET6}) {
    auto routes = rtnl->Routes(family);
    if (!routes) continue;
    std::vector<app::GatewayRoute> defaults;
    for (const nl::RouteInfo& r : *routes) {
      if (r.dst.prefix != 0 || r.type != RTN_UNICAST || !r.gateway) continue;
      defaults.push_back({*r.gateway, static_cast<std::uint64_t>(r.oif), r.priority});
    }
    std::vector<app::Neighbour> neighbours;
    if (auto table = rtnl->Neighbours(family)) {
      for (const nl::NeighInfo& n : *table) {
        if (n.dst) neighbours.push_back({*n.dst, static_cast<std::uint64_t>(n.index), n.lladdr});
      }
    }
    if (auto gw = app::DefaultGatewayOf(defaults, neighbours)) return gw;
  }
  return std::nullopt;
}

}  // namespace hushway::platform
