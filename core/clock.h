// Time as the engine sees it. Production code uses SystemClock(); tests drive a fake clock so
// backoff schedules, budgets and debounces are checked without waiting for them.
#pragma once

#include <chrono>

namespace hushway::core {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Something a task can wait for besides time: a stop signal, a wake queue.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when it has fired; a queue hands over (consumes) its signal.
  virtual bool TryConsume() = 0;
  // Blocks on real time until it fires (true, consumed) or `deadline` passes (false).
  virtual bool WaitUntil(TimePoint deadline) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits until `deadline` on this clock or until `event` (may be null) fires.
  // Returns true when the event fired first.
  virtual bool WaitUntil(TimePoint deadline, Waitable* event) = 0;

  bool WaitFor(Duration d, Waitable* event) { return WaitUntil(Now() + d, event); }
};

Clock& SystemClock();

}  // namespace hushway::core
