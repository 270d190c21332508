// A one-shot stop signal: raised once, seen by every waiter from then on.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace hushway::core {

class StopSignal final : public Waitable {
 public:
  // Raises the signal; later calls do nothing. Returns true for the call that raised it.
  bool Signal();
  bool IsSet();
  // Waits up to `d` of real time; true when the signal is raised.
  bool WaitFor(Duration d) { return WaitUntil(std::chrono::steady_clock::now() + d); }

  bool TryConsume() override { return IsSet(); }
  bool WaitUntil(TimePoint deadline) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

}  // namespace hushway::core
