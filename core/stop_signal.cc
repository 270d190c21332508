#include "core/stop_signal.h"

namespace hushway::core {

bool StopSignal::Signal() {
  std::lock_guard lock(mu_);
  if (set_) return false;
  set_ = true;
  cv_.notify_all();
  return true;
}

bool StopSignal::IsSet() {
  std::lock_guard lock(mu_);
  return set_;
}

bool StopSignal::WaitUntil(TimePoint deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return set_; });
}

}  // namespace hushway::core
