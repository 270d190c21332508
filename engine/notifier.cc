/*
 * Snapshots and callbacks share one queue under mu_, and a single thread takes them out one by
 * one, running each with mu_ released so that it may queue more.
 */
#include "engine/notifier.h"

#include "core/task.h"

namespace hushway::engine {

// thread_ is declared last, so the locks and the queue exist before run() touches them.
Notifier::Notifier() : thread_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    cv_.notify_one();
  }
  thread_.join();
}

void Notifier::SetObserver(Observer observer) {
  if (OnThisTask()) {
    // The observer replacing itself: its own call holds observerMu_ already.
    observer_ = std::move(observer);
    return;
  }
  std::lock_guard lock(observerMu_);
  observer_ = std::move(observer);
}

void Notifier::Publish(const Snapshot& s) {
  std::lock_guard lock(mu_);
  queue_.emplace_back(s);
  cv_.notify_one();
}

void Notifier::Then(std::function<void()> f) {
  std::lock_guard lock(mu_);
  queue_.emplace_back(std::move(f));
  cv_.notify_one();
}

void Notifier::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return !queue_.empty() || ending_; });
    // An empty queue here means ending_ is set; items still queued at destruction are delivered
    // first.
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (auto* s = std::get_if<Snapshot>(&item)) {
      // Taken only after mu_ is released, so Publish and Then never wait for a slow observer.
      std::lock_guard call(observerMu_);
      // A copy: the observer may replace itself while it runs.
      if (const Observer observer = observer_) core::recoverGo("observer", [&] { observer(*s); });
    } else {
      std::get<std::function<void()>>(item)();
    }
    lock.lock();
  }
}

}  // namespace hushway::engine
