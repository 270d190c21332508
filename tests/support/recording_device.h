// A virtual adapter for tests. Packets the test injects come out of Read one per call, in
// order; every packet the engine writes is recorded. Read blocks until a packet is queued or
// the device is closed, like a real adapter. WaitIdle tells the test that the reader has taken
// every injected packet and is back waiting for the next, so what it did with them is done.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/interfaces.h"
#include "engine/net/conn.h"

namespace hushway::testing {

class RecordingDevice final : public engine::Device {
 public:
  using Packet = std::vector<std::uint8_t>;

  // `onClose` runs on every Close: the engine may destroy the device right after, so a test
  // that wants to know learns it there.
  explicit RecordingDevice(std::string name = "hw-test", std::function<void()> onClose = {})
      : name_(std::move(name)), onClose_(std::move(onClose)) {}

  core::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (onClose_) onClose_();
    return {};
  }

  std::string Name() override { return name_; }

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    ++waitingReaders_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    --waitingReaders_;
    if (closed_) return std::unexpected(net::ClosedError());
    return popLocked(buf);
  }

  core::Result<std::size_t> ReadWaiting(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(net::ClosedError());
    return in_.empty() ? 0 : popLocked(buf);
  }

  core::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    ++writeCalls_;
    cv_.notify_all();
    if (failWrites_) return core::Fail("write: adapter is down");
    written_.emplace_back(packet.begin(), packet.end());
    return packet.size();
  }

  void Inject(Packet p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }

  // Waits until every injected packet was read and a reader waits again.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return in_.empty() && waitingReaders_ > 0; });
  }

  // Waits until Write was called `n` times (failed calls included).
  bool WaitWriteCalls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return writeCalls_ >= n; });
  }

  // Makes Write fail; failed packets are not recorded.
  void FailWrites(bool on) {
    std::lock_guard lock(mu_);
    failWrites_ = on;
  }

  std::vector<Packet> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::size_t WriteCalls() {
    std::lock_guard lock(mu_);
    return writeCalls_;
  }

 private:
  std::size_t popLocked(std::span<std::uint8_t> buf) {
    Packet p = std::move(in_.front());
    in_.pop_front();
    const std::size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }

  const std::string name_;
  const std::function<void()> onClose_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_;        // guarded by mu_
  std::vector<Packet> written_;  // guarded by mu_
  std::size_t writeCalls_ = 0;   // guarded by mu_
  int waitingReaders_ = 0;       // guarded by mu_
  bool failWrites_ = false;      // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

}  // namespace hushway::testing
