// A TUN device with offloads on speaks in packets of up to 64 KB. The kernel leaves checksums
// for us to finish and gives a TCP flow's data as one packet that we cut into segments of the
// size it names; we give it a flow's consecutive segments joined into one the same way. One
// read or write instead of forty small ones is what makes the data path cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hushway::platform {

// The virtio-net header that leads every read and write once offloads are on, in host byte
// order. (The system's own header cannot be included from C++: a field is called `class`.)
struct VirtioHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;
  enum GsoType : std::uint8_t { kNone = 0, kTcpV4 = 1, kTcpV6 = 4, kUdpL4 = 5, kEcn = 0x80 };

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kNone;
  std::uint16_t header_length = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
};
inline constexpr std::size_t kVirtioHeaderSize = sizeof(VirtioHeader);
static_assert(kVirtioHeaderSize == 10);

// The packets within one read: header and packet as the kernel gave them.
class OffloadedRead {
 public:
  // Takes a read (header first), which stays the caller's and must not change while packets
  // are taken. A read that cannot be cut as its header asks holds no packet.
  void Load(std::span<std::uint8_t> read);
  // Copies the next whole packet into `out`, checksums done: 0 when none is left, or when
  // `out` is too small for it (the rest of the read is then dropped).
  std::size_t Next(std::span<std::uint8_t> out);
  bool Empty() const { return left_ == 0; }

 private:
  std::size_t nextSegment(std::span<std::uint8_t> out);

  std::span<std::uint8_t> packet_;  // without the header
  std::size_t headers_ = 0;         // IP and TCP headers of a packet to cut
  std::size_t segment_ = 0;         // payload per segment; 0 when the packet goes whole
  std::size_t offset_ = 0;          // payload bytes already taken
  std::size_t left_ = 0;            // packets still to take
  std::uint32_t index_ = 0;         // segments already taken
};

// Consecutive segments of one TCP flow joined into one packet that the kernel cuts again
// where it has to. Only segments the receiver would merge itself join: same addresses, ports,
// acknowledgement, window and options, no flag but ACK (PSH on the last), sequence numbers
// following on, checksums right, and all but the last of one size.
class SegmentJoiner {
 public:
  SegmentJoiner();

  // Starts a new packet with `segment`: false when it cannot lead one.
  bool Start(std::span<const std::uint8_t> segment);
  // Adds `segment` to the packet started: false, changing nothing, when it cannot join.
  bool Join(std::span<const std::uint8_t> segment);
  // The header and packet to write for what was joined since Start.
  std::span<const std::uint8_t> Finish();

 private:
  std::vector<std::uint8_t> buf_;  // header, then the packet
  std::size_t used_ = 0;           // bytes of the packet
  std::size_t ip_ = 0, tcp_ = 0;   // header lengths
  std::size_t segment_ = 0;        // payload of the first segment
  std::uint32_t nextSeq_ = 0;
  bool closed_ = false;  // a short or pushed segment ended it
};

}  // namespace hushway::platform
