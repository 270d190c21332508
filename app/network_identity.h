// Which network this machine is on, as a name that tells networks apart without saying what
// they are: a hash of the Wi-Fi network's name, or on a wired link of the default gateway's
// address and link-layer address. Used only on this machine, to remember what worked there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ip.h"
#include "core/json.h"

namespace hushway::app {

// The default gateway of the network, as the system's neighbour table knows it.
struct LinkGateway {
  std::string address;   // "192.168.1.1"
  std::string hardware;  // "aa:bb:cc:dd:ee:ff"; empty when not known

  bool operator==(const LinkGateway&) const = default;
};

// A default route through a gateway, and a neighbour entry, as the system's tables hold them
// (`link` is the interface's index or identifier).
struct GatewayRoute {
  core::IPAddr gateway;
  std::uint64_t link = 0;
  std::uint32_t metric = 0;
};
struct Neighbour {
  core::IPAddr address;
  std::uint64_t link = 0;
  std::vector<std::uint8_t> hardware;  // empty while unresolved
};

// The gateway of the default route with the lowest metric (the first on ties), with the
// link-layer address of its neighbour entry on the route's link ("" when there is none).
std::optional<LinkGateway> DefaultGatewayOf(const std::vector<GatewayRoute>& routes,
                                            const std::vector<Neighbour>& neighbours);

// "wifi-" and 32 hex digits for a connected Wi-Fi network with a name (`wifi` is the Wi-Fi
// record, null when there is none), else "wired-" and 32 hex digits for a default gateway,
// else "" (no network to tell: nothing is remembered).
std::string NetworkIdentity(const core::json::OrderedJson& wifi,
                            const std::optional<LinkGateway>& gateway);

}  // namespace hushway::app
