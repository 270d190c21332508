// Work that must happen one piece at a time and in the order it was handed over, on a thread
// of its own: each piece starts only after the one before it has returned. Used for the
// system changes of one session (adapter, routes, filters, teardown), so that a teardown
// always comes after the rebuild that was asked for before it, and never in the middle of one.
//
// The thread starts with the first piece and ends once Close has been called and the queue is
// empty; pieces handed over before Close still run. Post and Close may be called from any
// thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/wait_group.h"

namespace hushway::core {

class SerialTasks : public std::enable_shared_from_this<SerialTasks> {
 public:
  // The thread counts in `running` while it lives; `running` must outlive it.
  static std::shared_ptr<SerialTasks> Make(std::string label, WaitGroup& running);

  // Queues `work`. Ignored after Close.
  void Post(std::function<void()> work);
  // No more work: the thread ends after what is queued.
  void Close();

 private:
  SerialTasks(std::string label, WaitGroup& running) : label_(std::move(label)), running_(running) {}
  // Runs the queued pieces; with `untilClosed`, also those that come later, until Close.
  void run(bool untilClosed);

  const std::string label_;
  WaitGroup& running_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool started_ = false;                     // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace hushway::core
