// Counts running tasks; Wait returns once the count is back at zero.
#pragma once

#include <condition_variable>
#include <mutex>

namespace hushway::core {

class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace hushway::core
