// What the Windows program hands the session command and the service roles (app/main.cc):
// the adapter and router makers, the privilege check (also what tells "local" from
// "local-unelevated"), the network watcher, the service system and the link to the service.
// Windows only (platform_win.cc, privileges_win.cc, service_link_win.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/backend_select.h"
#include "app/service.h"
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

// The service roles on the service manager, the pipe and ProgramData (handleServiceCommand).
std::unique_ptr<app::ServiceSystem> NewServiceSystem();

// The pipe dial with its owner check and the start of a stopped service as an ordinary user
// (newBackend).
app::ServiceLink NewServiceLink();

}  // namespace hushway::platform::windows
