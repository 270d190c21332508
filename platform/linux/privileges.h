// Whether this process may create network interfaces, routes and filter tables.
#pragma once

#include "core/error.h"

namespace hushway::platform {

// Fails with a text that tells the user what to do when the process is not root.
core::Status CheckNetworkAdmin();

}  // namespace hushway::platform
