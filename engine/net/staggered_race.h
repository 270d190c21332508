// A race of connection attempts with staggered starts, as Happy Eyeballs (RFC 8305) runs them:
// the attempts start one after another in the order given, each as soon as the one started
// before it has failed or has gone unanswered for the stagger (250 ms), and the first to
// succeed wins. Every other attempt is then stopped: one still under way is interrupted, and a
// success that comes in late is dropped (its destructor closes it). One limit bounds the race.
//
// An attempt is any callable; it runs on a thread of its own and must end soon once it is
// stopped. It is told through its AttemptStop, on which it hangs the step that interrupts its
// slow part (closing its socket, say). The race does not wait for stopped attempts to end.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/signal_queue.h"
#include "core/task.h"
#include "engine/net/conn.h"

namespace hushway::net {

inline constexpr core::Duration kAttemptStagger = std::chrono::milliseconds(250);

// Tells one attempt that it has lost. Safe from any thread.
class AttemptStop {
 public:
  bool Stopped();
  void Stop();

  // While a Hook lives, `interrupt` runs when the attempt is stopped (at once when it already
  // is). It runs under the stop's lock, so it must be short and must not call back in.
  class Hook {
   public:
    Hook(AttemptStop& stop, std::function<void()> interrupt);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    AttemptStop& stop_;
  };

 private:
  std::mutex mu_;
  bool stopped_ = false;               // guarded by mu_
  std::function<void()> interrupt_;    // guarded by mu_
};

template <typename T>
using RaceAttempt = std::function<core::Result<T>(AttemptStop&)>;

struct RaceTimings {
  core::Duration limit;                    // the whole race
  core::Duration stagger = kAttemptStagger;
};

namespace internal {

// The failures of the attempts, as one error: the only one's, or all texts joined (the first
// one's kind kept, so a race of time-outs still reads as one).
core::Error RaceFailure(const std::vector<core::Error>& failures);

}  // namespace internal

// The first attempt to succeed, or the failure of all (see internal::RaceFailure), or a
// time-out error when the limit passes first. An empty race fails at once.
template <typename T>
core::Result<T> RunStaggeredRace(std::vector<RaceAttempt<T>> attempts, const RaceTimings& timings,
                                 core::Clock& clock = core::SystemClock()) {
  if (attempts.empty()) return core::Fail("nothing to try");
  // Shared with the attempts' threads, which may outlive the call.
  struct State {
    std::mutex mu;
    core::SignalQueue ended;                          // an attempt has ended
    bool decided = false;                             // guarded by mu
    std::optional<T> winner;                          // guarded by mu
    std::vector<std::optional<core::Error>> errors;   // guarded by mu; per started attempt
    std::vector<std::shared_ptr<AttemptStop>> stops;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  const auto stopAll = [&state] {
    for (auto& s : state->stops) s->Stop();
  };
  const auto start = [&state](std::size_t i, RaceAttempt<T> attempt) {
    auto stop = std::make_shared<AttemptStop>();
    {
      std::lock_guard lock(state->mu);
      state->errors.emplace_back();
      state->stops.push_back(stop);
    }
    const bool started = core::Go("race attempt", [state, stop, i, attempt = std::move(attempt)] {
      auto result = attempt(*stop);
      std::optional<T> late;  // closed outside the lock, by its destructor
      {
        std::lock_guard lock(state->mu);
        if (!result) {
          state->errors[i] = std::move(result.error());
        } else if (state->decided) {
          late = std::move(*result);
        } else {
          state->decided = true;
          state->winner = std::move(*result);
        }
      }
      state->ended.TryPut();
    });
    if (!started) {
      std::lock_guard lock(state->mu);
      state->errors[i] = core::Error("no thread for the attempt");
    }
  };

  const core::TimePoint deadline = clock.Now() + timings.limit;
  std::size_t next = 0;
  core::TimePoint lastStart{};
  while (true) {
    bool lastFailed = false;
    {
      std::lock_guard lock(state->mu);
      if (state->winner) {
        stopAll();
        return std::move(*state->winner);
      }
      const auto failed = static_cast<std::size_t>(
          std::count_if(state->errors.begin(), state->errors.end(),
                        [](const auto& e) { return e.has_value(); }));
      if (next == attempts.size() && failed == next) {
        state->decided = true;
        std::vector<core::Error> failures;
        for (auto& e : state->errors) failures.push_back(std::move(*e));
        return std::unexpected(internal::RaceFailure(failures));
      }
      lastFailed = next > 0 && state->errors[next - 1].has_value();
    }
    const core::TimePoint now = clock.Now();
    if (now >= deadline) {
      std::lock_guard lock(state->mu);
      if (state->winner) continue;  // it came in just now: still in time
      state->decided = true;
      stopAll();
      return std::unexpected(TimeoutError());
    }
    if (next < attempts.size() && (next == 0 || lastFailed || now >= lastStart + timings.stagger)) {
      start(next, std::move(attempts[next]));
      ++next;
      lastStart = now;
      continue;
    }
    const core::TimePoint wake =
        next < attempts.size() ? std::min(lastStart + timings.stagger, deadline) : deadline;
    clock.WaitUntil(wake, &state->ended);
  }
}

}  // namespace hushway::net
