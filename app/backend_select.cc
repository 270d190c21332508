#include "app/backend_select.h"

#include "core/log.h"
#include "tunnelrpc/client.h"

namespace hushway::app {

BackendChoice newBackend(const ServiceLink& link,
                         const std::function<std::unique_ptr<tunnelrpc::backend>()>& newLocal,
                         core::Clock& clock) {
  auto client = tunnelrpc::Client::Dial(link.dial, clock);
  if (client) return {std::move(*client), "service"};
  if (client.error().Is(core::ErrorKind::kServiceRefused)) {
    // Starting the service would not help: it runs, and refuses this copy of the program.
    core::logf("tunnel backend: {} — using an in-process engine", client.error().text());
  } else if (link.startAsUser && link.startAsUser()) {
    for (int i = 0; i < kServiceStartRetries; ++i) {
      clock.WaitFor(kServiceStartRetryWait, nullptr);
      client = tunnelrpc::Client::Dial(link.dial, clock);
      if (client) return {std::move(*client), "service"};
    }
  }
  const bool elevated = link.elevated && link.elevated();
  return {newLocal(), elevated ? "local" : "local-unelevated"};
}

}  // namespace hushway::app
