// CSTP framing: every message on the gateway stream after the tunnel request is one frame, an
// 8-byte header ("STF", version, big-endian payload length, type, reserved byte) followed by
// the payload. Used by the packet pump and, on the other side, by the development gateway.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/conn.h"

namespace hushway::engine {

// Frame types.
inline constexpr std::uint8_t frameData = 0;
inline constexpr std::uint8_t frameDPDRequest = 3;
inline constexpr std::uint8_t frameDPDResponse = 4;
inline constexpr std::uint8_t frameDisconnect = 5;
inline constexpr std::uint8_t frameKeepalive = 7;

inline constexpr std::size_t kFrameHeaderSize = 8;
// The length field has 16 bits; a larger payload cannot be framed.
inline constexpr std::size_t kMaxFramePayload = 65535;

using FrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;

struct Frame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;  // empty when the length field is 0
};

// Writes one frame with a single Write call (version 1, reserved 0). A payload larger than
// kMaxFramePayload fails with "cstp: payload too large (N)" and writes nothing.
core::Status writeFrame(net::Conn& w, std::uint8_t type, std::span<const std::uint8_t> payload);

// Reads one whole frame. `header` is the caller's reusable 8-byte buffer. The version and
// reserved bytes are not checked; a header not starting with "STF" fails with
// "cstp: bad magic XXXXXXXX" (the first four header bytes in hex). Read errors, including a
// stream that ends inside a frame, come back unchanged.
core::Result<Frame> readFrame(net::BufferedReader& r, FrameHeader& header);

}  // namespace hushway::engine
