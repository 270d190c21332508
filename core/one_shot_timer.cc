#include "core/one_shot_timer.h"

#include "core/task.h"

namespace hushway::core {

std::shared_ptr<OneShotTimer> OneShotTimer::Start(Clock& clock, Duration delay,
                                                  std::function<void()> action) {
  auto timer = std::make_shared<OneShotTimer>();
  const TimePoint deadline = clock.Now() + delay;
  const bool started = Go("timer", [timer, &clock, deadline, action = std::move(action)] {
    if (clock.WaitUntil(deadline, &timer->cancelled_)) return;
    int expected = kPending;
    if (!timer->state_.compare_exchange_strong(expected, kFired)) return;
    action();
  });
  return started ? timer : nullptr;
}

bool OneShotTimer::Cancel() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kCancelled)) return false;
  cancelled_.Signal();
  return true;
}

}  // namespace hushway::core
