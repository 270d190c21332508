// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include "platform/windows/default_gateway_win.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/windows/system_library_win.h"

namespace hushway::platform::windows {
namespace {

struct IpTables {
  decltype(&GetIpForwardTable2) routes = nullptr;
  decltype(&GetIpNetTable2) neighbours = nullptr;
  decltype(&FreeMibTable) free = nullptr;
};

std::optional<IpTables> LoadIpTables() {
  auto dll = LoadSystemLibrary(L"iphlpapi.dll");
  if (!dll) return std::nullopt;
  auto a = Export<decltype(&GetIpForwardTable2)>(*dll, "iphlpapi.dll", "GetIpForwardTable2");
  auto b = Export<decltype(&GetIpNetTable2)>(*dll, "iphlpapi.dll", "GetIpNetTable2");
  auto c = Export<decltype(&FreeMibTable)>(*dll, "iphlpapi.dll", "FreeMibTable");
  if (!a || !b || !c) return std::nullopt;
  return IpTables{*a, *b, *c};
}

std::optional<core::IPAddr> AddrOf(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &a.Ipv4.sin_addr, 4);
    return core::IPAddr::V4(b);
  }
  if (a.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &a.Ipv6.sin6_addr, 16);
    return core::IPAddr::V6(b);
  }
  return std::nullopt;
}

}  // namespace

std::optional<app::LinkGateway> DefaultGateway() {
  const auto api = LoadIpTables();
  if (!api) return std::nullopt;
  for (const ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    std::vector<app::GatewayRoute> routes;
    MIB_IPFORWARD_TABLE2* forward = nullptr;
    if (api->routes(family, &forward) == NO_ERROR && forward != nullptr) {
      for (ULONG i = 0; i < forward->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& r = forward->Table[i];
        const auto hop = AddrOf(r.NextHop);
        // A default route through a gateway; on-link routes have an unspecified next hop.
        if (r.DestinationPrefix.PrefixLength != 0 || !hop || *hop == core::IPAddr() ||
            *hop == core::IPAddr::V4({0, 0, 0, 0})) {
          continue;
        }
        routes.push_back({*hop, r.InterfaceLuid.Value, r.Metric});
      }
      api->free(forward);
    }
    std::vector<app::Neighbour> neighbours;
    MIB_IPNET_TABLE2* net = nullptr;
    if (api->neighbours(family, &net) == NO_ERROR && net != nullptr) {
      for (ULONG i = 0; i < net->NumEntries; ++i) {
        const MIB_IPNET_ROW2& n = net->Table[i];
        const auto address = AddrOf(n.Address);
        if (!address) continue;
        const ULONG length = std::min<ULONG>(n.PhysicalAddressLength, IF_MAX_PHYS_ADDRESS_LENGTH);
        neighbours.push_back(
            {*address, n.InterfaceLuid.Value,
             std::vector<std::uint8_t>(n.PhysicalAddress, n.PhysicalAddress + length)});
      }
      api->free(net);
    }
    if (auto gw = app::DefaultGatewayOf(routes, neighbours)) return gw;
  }
  return std::nullopt;
}

}  // namespace hushway::platform::windows
