// The engine inside the application's own process, used when no service carries the tunnel:
// made with the build's gateway key, the gateway dialer, allow-LAN on and the system's adapter
// and router, and handed to the system's network watcher.
#pragma once

#include <memory>

#include "app/backend_select.h"
#include "app/connect.h"
#include "engine/engine.h"

namespace hushway::app {

std::shared_ptr<engine::Engine> newLocalEngine(const SessionPlatform& platform);

// The in-process engine: "local" when this process may change the network, else
// "local-unelevated" (connecting will then fail, and the page says why).
BackendChoice localBackendChoice(const SessionPlatform& platform);

}  // namespace hushway::app
