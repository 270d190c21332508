// The QUIC datagram path's side of the data path: the uplink that sends each packet as one
// datagram, and the once-only closer of a path's connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "engine/interfaces.h"

namespace hushway::engine {

// Sends each packet as one datagram. A packet larger than a datagram can carry goes on the TCP
// standby instead, and the path stays up: one oversized packet must not move the session off
// QUIC. A datagram send that fails (it waited too long for the congestion window) is kept: the
// upstream has moved the traffic to the standby, and the path's downlink follows.
class quicUplink final : public uplink {
 public:
  quicUplink(std::shared_ptr<quicConn> conn, std::function<std::shared_ptr<uplink>()> standby)
      : conn_(std::move(conn)), standby_(std::move(standby)) {}

  core::Status sendPacket(std::span<const std::uint8_t> packet) override;
  // The packets that fit go to the connection in one call.
  core::Status sendBatch(const FrameBatch& batch) override;
  // Packets handed to the datagram path so far.
  std::uint64_t sentCount() const { return sent_.load(); }
  // Packets that went on the TCP standby because no datagram could carry them.
  std::uint64_t oversizedCount() const { return oversized_.load(); }
  // The first datagram send that failed, and when; none while the path carries the uplink.
  struct Failure {
    core::Error error;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Failure> failure();

 private:
  core::Status noted(core::Status st);

  const std::shared_ptr<quicConn> conn_;
  const std::function<std::shared_ptr<uplink>()> standby_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> oversized_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::optional<Failure> failure_;  // guarded by mu_
};

// Closes one path's connection exactly once, whether a stop of its transport or the path's own
// end gets there first.
class quicCloser {
 public:
  explicit quicCloser(std::shared_ptr<quicConn> conn) : conn_(std::move(conn)) {}
  void operator()() {
    std::call_once(once_, [this] { conn_->CloseWithError(0, ""); });
  }

 private:
  const std::shared_ptr<quicConn> conn_;
  std::once_flag once_;
};

}  // namespace hushway::engine
