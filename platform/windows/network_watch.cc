#include "platform/windows/network_watch.h"

namespace hushway::platform::windows {

bool IsResumeEvent(std::uint32_t eventType) { return eventType == 18 || eventType == 7; }

NetworkWatch::NetworkWatch(std::function<void()> registerSources)
    : registerSources_(std::move(registerSources)) {}

void NetworkWatch::Watch(std::shared_ptr<engine::NetworkListener> listener) {
  {
    std::lock_guard lock(mu_);
    watched_ = listener;
  }
  std::call_once(registered_, [this] {
    if (registerSources_) registerSources_();
  });
}

void NetworkWatch::Notify(std::uint64_t luid, const std::string& reason) {
  std::shared_ptr<engine::NetworkListener> listener;
  {
    std::lock_guard lock(mu_);
    listener = watched_.lock();
  }
  // Outside the lock: the engine takes its own.
  if (!listener) return;
  if (luid != 0 && listener->OwnsInterface(luid)) return;
  listener->NetworkChanged(reason);
}

}  // namespace hushway::platform::windows
