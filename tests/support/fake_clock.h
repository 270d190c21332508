// A clock that moves only when a test tells it to, so that time-outs, backoff schedules and
// debounces are checked in full without waiting for them. Tasks that wait on it block until
// the test advances time past their deadline or their event fires; the test can see who is
// waiting and for which deadline, which is how it knows a task has reached its wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/clock.h"

namespace hushway::testing {

class FakeClock final : public core::Clock {
 public:
  // Starts at an arbitrary fixed point, far from the steady clock's epoch.
  FakeClock() : now_(core::TimePoint(std::chrono::hours(1000))) {}

  core::TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool WaitUntil(core::TimePoint deadline, core::Waitable* event) override {
    std::unique_lock lock(mu_);
    auto me = waiting_.insert(deadline);
    cv_.notify_all();
    bool fired = false;
    while (true) {
      if (event != nullptr) {
        // The event waits on real time; look at it in short slices so that a move of the
        // fake time is seen quickly too.
        lock.unlock();
        fired = event->WaitUntil(std::chrono::steady_clock::now() + kSlice);
        lock.lock();
        if (fired) break;
      }
      if (now_ >= deadline) break;
      if (event == nullptr) cv_.wait(lock);
    }
    waiting_.erase(me);
    cv_.notify_all();
    return fired;
  }

  void Advance(core::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  void AdvanceTo(core::TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, t);
    cv_.notify_all();
  }

  // Deadlines of the tasks waiting right now, earliest first.
  std::vector<core::TimePoint> Waiting() {
    std::lock_guard lock(mu_);
    return {waiting_.begin(), waiting_.end()};
  }

  // Blocks (in real time, up to `limit`) until some task waits for a deadline that `match`
  // accepts, and returns the earliest such deadline.
  std::optional<core::TimePoint> AwaitWaiter(
      const std::function<bool(core::TimePoint)>& match = [](core::TimePoint) { return true; },
      core::Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<core::TimePoint> found;
    cv_.wait_for(lock, limit, [&] {
      for (core::TimePoint d : waiting_) {
        if (match(d)) {
          found = d;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Blocks (in real time, up to `limit`) until no task waits on this clock.
  bool AwaitNoWaiters(core::Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_.empty(); });
  }

 private:
  static constexpr auto kSlice = std::chrono::milliseconds(2);

  std::mutex mu_;
  std::condition_variable cv_;
  core::TimePoint now_;                     // guarded by mu_
  std::multiset<core::TimePoint> waiting_;  // guarded by mu_
};

}  // namespace hushway::testing
