#include "engine/net/ip_checksum.h"

namespace hushway::net {

std::uint64_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  std::size_t i = 0;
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
