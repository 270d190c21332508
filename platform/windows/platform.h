// What the Windows program hands the session command (app/main.cc): the adapter and router
// makers, the privilege check and the network watcher. Windows only (platform_win.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "engine/interfaces.h"
#include "engine/network_listener.h"

namespace hushway::platform::windows {

// The Wintun adapter `name`. `mtu` is not applied: Windows keeps the interface's own.
core::Result<std::unique_ptr<engine::Device>> newPlatformDevice(const std::string& name,
                                                                std::int64_t mtu);

// A router for one session; all routers of the process share the command runner and the
// process-wide kill switch.
std::unique_ptr<engine::Router> newPlatformRouter();

// Makes `listener` the watched one and, on the first call in this process, registers the
// interface, address and resume notifications.
void WatchNetwork(std::shared_ptr<engine::NetworkListener> listener);

// Fails with a text that tells the user what to do when the process is not elevated.
core::Status CheckNetworkAdmin();

}  // namespace hushway::platform::windows
