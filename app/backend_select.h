// The choice of the engine link, made once at the start of the application (or of a
// command): the tunnel service over its control channel when it answers and accepts this
// executable, else an engine inside this process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "engine/net/conn.h"
#include "engine/control.h"

namespace hushway::app {

// How this system reaches its tunnel service.
struct ServiceLink {
  // Opens the control channel (dialService): a refusal to connect, or an endpoint not owned by
  // the system account, is an error.
  std::function<core::Result<std::unique_ptr<net::Conn>>()> dial;
  // Asks the service manager to start a stopped service (startServiceAsUser); true when it
  // runs or was told to start.
  std::function<bool()> startAsUser;
};

inline constexpr int kServiceStartRetries = 20;
inline constexpr core::Duration kServiceStartRetryWait = std::chrono::milliseconds(250);

struct BackendChoice {
  std::shared_ptr<engine::Control> backend;
  std::string mode;  // "service", "local" or "local-unelevated"
};

// newBackend: the service when it answers; a stopped service is started and waited for; a
// service that refuses this executable, or none at all, gives the in-process engine `local`
// makes ("local" or "local-unelevated"). Never fails.
BackendChoice newBackend(const ServiceLink& link, const std::function<BackendChoice()>& local,
                         core::Clock& clock = core::SystemClock());

}  // namespace hushway::app
