#include "core/serial_tasks.h"

#include <utility>

#include "core/task.h"

namespace hushway::core {

std::shared_ptr<SerialTasks> SerialTasks::Make(std::string label, WaitGroup& running) {
  return std::shared_ptr<SerialTasks>(new SerialTasks(std::move(label), running));
}

void SerialTasks::Post(std::function<void()> work) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(work));
    start = !std::exchange(started_, true);
    cv_.notify_one();
  }
  if (!start) return;
  running_.Add(1);
  if (Go(label_, running_, [self = shared_from_this()] { self->run(true); })) return;
  // No thread: what is queued runs on the caller's, so that what it stands for still happens.
  run(false);
  std::lock_guard lock(mu_);
  started_ = false;
}

void SerialTasks::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_one();
}

void SerialTasks::run(bool untilClosed) {
  std::unique_lock lock(mu_);
  while (true) {
    if (untilClosed) cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A fault ends only this piece; the ones after it still run.
    recoverGo(label_, work);
    lock.lock();
  }
}

}  // namespace hushway::core
