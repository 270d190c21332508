// The default gateway of the network this machine is on (the network namespace of the calling
// thread), for telling wired networks apart: the default route with the lowest metric (IPv4
// before IPv6) and the gateway's link-layer address from the neighbour table.
#pragma once

#include <optional>

#include "app/network_identity.h"

namespace hushway::platform {

// None when there is no default route through a gateway, or netlink cannot be asked.
std::optional<app::LinkGateway> DefaultGateway();

}  // namespace hushway::platform
