// Records every Snapshot an engine publishes, from any thread, and lets a test wait for one
// that matches. Register with engine.SetOnUpdate(recorder.Observer()); the recorder must
// outlive the engine's tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/snapshot.h"

namespace hushway::testing {

class SnapshotRecorder {
 public:
  std::function<void(const engine::Snapshot&)> Observer() {
    return [this](const engine::Snapshot& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }

  std::vector<engine::Snapshot> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

  // The first snapshot at index `from` or later that satisfies `match`, waiting for it.
  std::optional<engine::Snapshot> WaitFor(
      const std::function<bool(const engine::Snapshot&)>& match, std::size_t from = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    std::optional<engine::Snapshot> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i) {
        if (match(seen_[i])) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until at least `n` snapshots were published.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<engine::Snapshot> seen_;  // guarded by mu_
};

}  // namespace hushway::testing
