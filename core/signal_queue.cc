#include "core/signal_queue.h"

namespace hushway::core {

bool SignalQueue::TryPut() {
  std::lock_guard lock(mu_);
  if (full_) return false;
  full_ = true;
  cv_.notify_one();
  return true;
}

bool SignalQueue::TryConsume() {
  std::lock_guard lock(mu_);
  const bool had = full_;
  full_ = false;
  return had;
}

bool SignalQueue::WaitUntil(TimePoint deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return full_; })) return false;
  full_ = false;
  return true;
}

}  // namespace hushway::core
