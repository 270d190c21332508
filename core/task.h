// Running engine tasks: every long-running task body runs inside recoverGo, so a fault ends
// only that task, is logged, and the task's exit actions (RAII guards in the body) still run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/wait_group.h"

namespace hushway::core {

// Runs `body`; an exception escaping it is logged as
// "engine: <label> recovered from panic: <what>" and swallowed.
void recoverGo(std::string_view label, const std::function<void()>& body);

// Starts `body` on a detached thread of its own, guarded by recoverGo. False, with the
// failure logged, when the system gives no thread.
bool Go(std::string label, std::function<void()> body);
// The same for a task that the caller has already counted in `counted`: the count is released
// when the body ends, or at once when no thread could be started, so that a Wait never hangs
// on a task that never ran.
bool Go(std::string label, WaitGroup& counted, std::function<void()> body);

// Runs an action when the scope ends, however it ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace hushway::core
