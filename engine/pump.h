// The sending side of one gateway stream: the TCP uplink that sends packets as data frames,
// the control-frame sender, and the timings of the packet tasks (transport.h, upstream.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/clock.h"
#include "core/error.h"
#include "engine/interfaces.h"
#include "engine/net/conn.h"

namespace hushway::engine {

// Timings of the packet tasks. The defaults are the protocol's; tests shorten them.
struct PumpTimings {
  // The gateway sends dead-peer requests well within this; a stream silent for longer is dead.
  core::Duration silence = std::chrono::seconds(45);
  // A frame write that cannot finish within this fails (the upstream task then falls back).
  core::Duration writeLimit = std::chrono::seconds(20);
  // Counters and rates are published once per tick.
  core::Duration statsTick = std::chrono::seconds(1);
};

// Writes one control frame (type, payload) on the current stream under its write lock.
using ControlSender =
    std::function<core::Status(std::uint8_t type, std::span<const std::uint8_t> payload)>;

// Sends IP packets as data frames on one gateway stream. The write lock `wmu` belongs to the
// stream and is shared with the stream's control-frame sender, so frames from different tasks
// never interleave.
class tcpUplink final : public uplink {
 public:
  tcpUplink(std::shared_ptr<net::Conn> conn, std::shared_ptr<std::mutex> wmu,
            core::Duration writeLimit = PumpTimings{}.writeLimit);

  core::Status sendPacket(std::span<const std::uint8_t> packet) override;
  // All the batch's frames in one write.
  core::Status sendBatch(const FrameBatch& batch) override;
  // Any frame type, under the same lock and write deadline.
  core::Status sendFrame(std::uint8_t type, std::span<const std::uint8_t> payload);

 private:
  const std::shared_ptr<net::Conn> conn_;
  const std::shared_ptr<std::mutex> wmu_;
  const core::Duration writeLimit_;
};

// The control-frame sender of a stream: the same lock and deadline as the stream's uplink.
ControlSender controlSender(std::shared_ptr<tcpUplink> up);

}  // namespace hushway::engine
