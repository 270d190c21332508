// A cancellable one-shot timer: the action runs at most once, on a thread of its own, after
// the delay has passed on the given clock, unless Cancel() came first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/stop_signal.h"

namespace hushway::core {

class OneShotTimer {
 public:
  // `clock` must outlive the timer's thread (the system clock always does). Null when the
  // system gives no thread: the action will never run.
  static std::shared_ptr<OneShotTimer> Start(Clock& clock, Duration delay,
                                             std::function<void()> action);

  // True when the cancel won: the action has not started and never will.
  bool Cancel();

 private:
  enum State { kPending, kFired, kCancelled };

  std::atomic<int> state_{kPending};
  StopSignal cancelled_;
};

}  // namespace hushway::core
