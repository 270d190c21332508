#include "app/backend_select.h"

#include "core/log.h"
#include "tunnelrpc/client.h"

namespace hushway::app {

BackendChoice newBackend(const ServiceLink& link, const std::function<BackendChoice()>& local,
                         core::Clock& clock) {
  if (!link.dial) return local();  // a system without a tunnel service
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
  return local();
}

}  // namespace hushway::app
