/*
 * Passes each network change to one weakly held listener, which Watch stores before registering
 * the sources, so a change arriving during registration already finds it.
 */
#include "engine/network_watch.h"

namespace hushway::engine {

NetworkWatch::NetworkWatch(std::function<void()> registerSources)
    : registerSources_(std::move(registerSources)) {}

void NetworkWatch::Watch(std::shared_ptr<NetworkListener> listener) {
  {
    std::lock_guard lock(mu_);
    watched_ = listener;
  }
  std::call_once(registered_, [this] {
    if (registerSources_) registerSources_();
  });
}

void NetworkWatch::Notify(std::uint64_t id, const std::string& reason) {
  std::shared_ptr<NetworkListener> listener;
  {
    std::lock_guard lock(mu_);
    // The strong reference keeps the listener alive through both calls below, even if its last
    // owner lets go meanwhile.
    listener = watched_.lock();
  }
  // Outside the lock: the engine takes its own.
  if (!listener) return;
  if (id != 0 && listener->OwnsInterface(id)) return;
  listener->NetworkChanged(reason);
}

}  // namespace hushway::engine
