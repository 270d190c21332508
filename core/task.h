// Running engine tasks: every long-running task body runs inside recoverGo, so a fault ends
// only that task, is logged, and the task's exit actions (RAII guards in the body) still run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace hushway::core {

// Runs `body`; an exception escaping it is logged as
// "engine: <label> recovered from panic: <what>" and swallowed.
void recoverGo(std::string_view label, const std::function<void()>& body);

// Starts `body` on a detached thread of its own, guarded by recoverGo.
void Go(std::string label, std::function<void()> body);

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
