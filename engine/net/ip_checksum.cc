#include "engine/net/ip_checksum.h"

#include <bit>
#include <cstring>

namespace hushway::net {

std::uint64_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  // Four bytes at a time in the machine's order, folded and turned into network order at the
  // end: a one's complement sum of swapped words is the swapped sum. The adapter sums every
  // segment it cuts, so this runs over all the tunnel's data.
  std::uint64_t words = 0;
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t w;
    std::memcpy(&w, bytes.data() + i, 4);
    words += w;
  }
  while (words >> 16) words = (words & 0xffff) + (words >> 16);
  if constexpr (std::endian::native == std::endian::little) {
    words = (words & 0xff) << 8 | words >> 8;
  }
  sum += words;
  for (; i + 1 < bytes.size(); i += 2) sum += std::uint32_t{bytes[i]} << 8 | bytes[i + 1];
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  return sum;
}

std::uint16_t ChecksumFold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint64_t PseudoHeaderSum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                              std::uint8_t protocol, std::size_t length) {
  return ChecksumAdd(dst, ChecksumAdd(src)) + protocol + (length >> 16) + (length & 0xffff);
}

}  // namespace hushway::net
