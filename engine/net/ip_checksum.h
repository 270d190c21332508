// The Internet checksum of IPv4 headers and of TCP, UDP and ICMP: the one's complement of the
// one's complement sum of the bytes as big-endian 16-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hushway::net {

// `bytes` added to the running `sum`, not yet folded (only its folded value is defined); an odd
// last byte counts as a high byte.
std::uint64_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
// `sum` folded to 16 bits and complemented: what a checksum field holds. Over bytes that
// include a right checksum, it is 0.
std::uint16_t ChecksumFold(std::uint64_t sum);
inline std::uint16_t Checksum(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0) {
  return ChecksumFold(ChecksumAdd(bytes, sum));
}
// The pseudo-header's sum that a transport checksum starts from: the source and destination
// addresses (4 or 16 bytes each), the protocol and the transport part's length.
std::uint64_t PseudoHeaderSum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                              std::uint8_t protocol, std::size_t length);

}  // namespace hushway::net
