// A stream for tests of request writers and answer readers: it hands out scripted answer
// bytes (one scripted piece per Read at most, then end of stream) and records every Write
// call separately, so a test can check both the exact bytes and that a request went out in
// one call. Deadlines are recorded as well.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/net/conn.h"

namespace hushway::testing {

class RecordingConn : public net::Conn {
 public:
  explicit RecordingConn(std::vector<std::string> answers = {})
      : answers_(answers.begin(), answers.end()) {}

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(net::ClosedError());
    while (!answers_.empty() && answers_.front().empty()) answers_.pop_front();
    if (answers_.empty()) return std::unexpected(net::EndOfStreamError());
    std::string& piece = answers_.front();
    const std::size_t n = std::min(buf.size(), piece.size());
    std::memcpy(buf.data(), piece.data(), n);
    piece.erase(0, n);
    return n;
  }

  core::Status Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(net::ClosedError());
    if (fail_writes_) return std::unexpected(core::Error("broken pipe"));
    writes_.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

  void SetReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    read_deadlines_.push_back(d);
  }
  void SetWriteDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    write_deadlines_.push_back(d);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    *closed_flag_ = true;
  }
  std::optional<net::SocketAddr> RemoteAddr() const override { return std::nullopt; }

  void FailWrites() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<net::Deadline> read_deadlines() const {
    std::lock_guard lock(mu_);
    return read_deadlines_;
  }
  std::vector<net::Deadline> write_deadlines() const {
    std::lock_guard lock(mu_);
    return write_deadlines_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Outlives the stream, for tests where the code under test destroys it.
  std::shared_ptr<const std::atomic<bool>> closed_flag() const { return closed_flag_; }
  // Answer bytes not yet read from the stream.
  std::size_t unread() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& a : answers_) n += a.size();
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> answers_;             // guarded by mu_
  std::vector<std::string> writes_;             // guarded by mu_
  std::vector<net::Deadline> read_deadlines_;   // guarded by mu_
  std::vector<net::Deadline> write_deadlines_;  // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  bool fail_writes_ = false;                    // guarded by mu_
  std::shared_ptr<std::atomic<bool>> closed_flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace hushway::testing
