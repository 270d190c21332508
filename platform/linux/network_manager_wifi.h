// The Wi-Fi record on Linux, from NetworkManager on the system bus: the first activated Wi-Fi
// device, in NetworkManager's device order, with an active access point gives the network's
// name and whether it is secured. Without NetworkManager the record says "unavailable". The
// name is never withheld here, so the "location" error does not occur.
#pragma once

#include <string>

#include "core/json.h"

namespace hushway::platform {

// `address`: the bus NetworkManager is on (empty: the system bus).
core::json::OrderedJson NetworkManagerWiFi(const std::string& address = "");

}  // namespace hushway::platform
