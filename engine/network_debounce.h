// The debounce of network changes: the first change arms a one-shot wait (1.5 s by default),
// later ones while it is pending change nothing (the pending action keeps the first reason),
// and when the wait ends the change goes to the lifecycle's queue.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/stop_signal.h"
#include "core/wait_group.h"

namespace hushway::engine {

class Lifecycle;

class NetworkDebounce {
 public:
  // `lc` must outlive this.
  explicit NetworkDebounce(Lifecycle& lc) : lc_(lc) {}
  // Cancels a pending action and waits for its task.
  ~NetworkDebounce();
  NetworkDebounce(const NetworkDebounce&) = delete;
  NetworkDebounce& operator=(const NetworkDebounce&) = delete;

  // From any task (the watcher's).
  void Kick(const std::string& reason);

 private:
  Lifecycle& lc_;
  std::mutex mu_;
  std::shared_ptr<core::StopSignal> pending_;  // guarded by mu_: cancels the pending wait
  core::WaitGroup task_;
};

}  // namespace hushway::engine
