// Reading the physical default gateway, and whether a host route through it is in place, from
// the output of route.exe's "route print".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ip.h"

namespace hushway::platform::windows {

// The IPv4 default route lines ("0.0.0.0  0.0.0.0  <gateway>  <interface>  <metric>") of
// "route print -4": the gateway of the line with the lowest metric, the first one on a tie.
// Lines whose gateway is not an address (On-link) and the tunnel's half routes (netmask
// 128.0.0.0) do not count.
std::optional<std::string> DefaultGatewayV4(std::string_view routePrint);

// An IPv6 next hop is usually link-local, so it only means something with its interface.
struct GatewayV6 {
  std::string address;
  std::string interfaceIndex;
  bool operator==(const GatewayV6&) const = default;
};

// The active IPv6 default routes (" <if> <metric> ::/0 <gateway>") of "route print -6": the
// one with the lowest metric, the first one on a tie; persistent routes and on-link lines do
// not count.
std::optional<GatewayV6> DefaultGatewayV6(std::string_view routePrint);

// Whether the active routes of "route print -4" hold the host route to `server` through
// `gateway` ("<server>  255.255.255.255  <gateway>  <interface>  <metric>").
bool HasHostRouteV4(std::string_view routePrint, const core::IPAddr& server,
                    std::string_view gateway);

// Whether the active routes of "route print -6" hold the host route to `server` through
// `gateway` on its interface (" <if> <metric> <server>/128 <gateway>").
bool HasHostRouteV6(std::string_view routePrint, const core::IPAddr& server,
                    const GatewayV6& gateway);

}  // namespace hushway::platform::windows
