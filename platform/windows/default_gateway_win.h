// The default gateway of the network this machine is on, from the IP helper's route and
// neighbour tables (looked up in the system's iphlpapi.dll at run time), for telling wired
// networks apart. Windows only.
#pragma once

#include <optional>

#include "app/network_identity.h"

namespace hushway::platform::windows {

// None when there is no default route through a gateway or the tables cannot be read.
std::optional<app::LinkGateway> DefaultGateway();

}  // namespace hushway::platform::windows
