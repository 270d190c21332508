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

// Reads one whole frame into `frame`, the caller's to reuse: its payload keeps its capacity, so
// a stream of frames costs no allocation each. `header` is the caller's reusable 8-byte
// buffer. The version and reserved bytes are not checked; a header not starting with "STF"
// fails with "cstp: bad magic XXXXXXXX" (the first four header bytes in hex). Read errors,
// including a stream that ends inside a frame, come back unchanged.
core::Status readFrame(net::BufferedReader& r, FrameHeader& header, Frame& frame);

// Reads frames so that data frames that arrived together are handed on together: the first
// frame waits, those whose bytes are already buffered join it. Each frame's buffer keeps its
// capacity from one read to the next.
class FrameReader {
 public:
  static constexpr std::size_t kMaxPackets = 64;

  explicit FrameReader(net::BufferedReader& reader);

  // Reads data frames until one of another type (Other()), the end of what is buffered, or
  // kMaxPackets of them. Empty data frames are skipped. A failed read keeps the packets read
  // before it; errors are readFrame's. Packets() and Other() hold until the next Read.
  core::Status Read();
  std::span<const std::span<const std::uint8_t>> Packets() const { return packets_; }
  std::size_t PayloadBytes() const { return bytes_; }
  // The frame of another type that ended the last Read; null when none did.
  const Frame* Other() const { return other_; }

 private:
  net::BufferedReader& reader_;
  FrameHeader header_{};
  std::vector<Frame> frames_;
  std::vector<std::span<const std::uint8_t>> packets_;
  std::size_t bytes_ = 0;
  const Frame* other_ = nullptr;
};

// Data frames gathered for one write. Each packet is read straight into place behind room for
// its header, so a batch goes to the stream as one write (a few TLS records) without
// copying. The buffer is made once; adding a packet never allocates.
class FrameBatch {
 public:
  static constexpr std::size_t kMaxPackets = 64;

  FrameBatch();

  void Clear();
  // Where the next packet goes: always room for the largest packet.
  std::span<std::uint8_t> Room();
  // Frames the `n` bytes just placed in Room() as a data frame.
  void Add(std::size_t n);
  // True when no further packet should join: the frames fill about 64 KB.
  bool Full() const;
  bool Empty() const { return packets_.empty(); }
  std::size_t Count() const { return packets_.size(); }
  std::span<const std::uint8_t> Packet(std::size_t i) const;
  // The frames back to back, as they go on the stream.
  std::span<const std::uint8_t> Bytes() const { return {buf_.data(), used_}; }
  std::size_t PayloadBytes() const { return used_ - packets_.size() * kFrameHeaderSize; }

 private:
  std::vector<std::uint8_t> buf_;
  std::vector<std::pair<std::size_t, std::size_t>> packets_;  // offset and length of each
  std::size_t used_ = 0;
};

}  // namespace hushway::engine
