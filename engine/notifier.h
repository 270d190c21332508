// Hands the engine's publications to its one observer in the order they were made, on a task
// of its own, so that a slow observer never holds up the lifecycle and the observer may call
// back into the engine. Answers to callers go the same road (Then), so an operation returns
// only after the observer has seen what it published.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "engine/snapshot.h"

namespace hushway::engine {

// Receives every published Snapshot, on the notifier's task.
using Observer = std::function<void(const Snapshot&)>;

class Notifier {
 public:
  Notifier();
  // Delivers what is queued, then ends the task.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Replaces the observer. Once it returns the old one is never called again: a call in
  // progress is waited for, unless the observer itself is the caller.
  void SetObserver(Observer observer);
  void Publish(const Snapshot& s);
  // Runs `f` on the notifier's task after every publication queued before it.
  void Then(std::function<void()> f);
  // True on the notifier's own task (that is, inside the observer).
  bool OnThisTask() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  using Item = std::variant<Snapshot, std::function<void()>>;
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;  // guarded by mu_
  bool ending_ = false;     // guarded by mu_
  // The observer, with its own lock: held across a call, so SetObserver waits for it.
  std::mutex observerMu_;
  Observer observer_;  // guarded by observerMu_
  std::thread thread_;
};

}  // namespace hushway::engine
