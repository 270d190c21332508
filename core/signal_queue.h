// A queue of capacity one for wake-ups: putting never waits, and any number of puts before
// the next take count as one.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace hushway::core {

class SignalQueue final : public Waitable {
 public:
  // False when a signal was already waiting.
  bool TryPut();
  bool TryConsume() override;
  bool WaitUntil(TimePoint deadline) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;  // guarded by mu_
};

}  // namespace hushway::core
