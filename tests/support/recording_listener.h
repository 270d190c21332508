// A network listener for tests: records every change that reaches it and owns one interface
// (0: none).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/network_listener.h"

namespace hushway::testing {

class RecordingListener final : public engine::NetworkListener {
 public:
  explicit RecordingListener(std::uint64_t owned = 0) : owned_(owned) {}
  bool OwnsInterface(std::uint64_t id) override { return owned_ != 0 && id == owned_; }
  void NetworkChanged(const std::string& reason) override {
    std::lock_guard lock(mu_);
    reasons_.push_back(reason);
    cv_.notify_all();
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }
  // Waits (real time, up to `limit`) until `reason` has arrived `times` times.
  bool Await(const std::string& reason, long times = 1,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, limit, [&] { return std::count(reasons_.begin(), reasons_.end(), reason) >= times; });
  }

 private:
  const std::uint64_t owned_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reasons_;  // guarded by mu_
};

}  // namespace hushway::testing
