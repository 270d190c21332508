#include "engine/net/ip_checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace hushway::net {
namespace {

TEST(IpChecksum, SumsWordsFoldsAndComplements) {
  // The worked example of the checksum's definition: the words sum to 0x2ddf0, 0xddf2 folded.
  const std::vector<std::uint8_t> words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ChecksumAdd(words), 0x2ddf0u);
  EXPECT_EQ(Checksum(words), 0x220d);
  // An odd last byte counts as the high half of a word.
  EXPECT_EQ(Checksum(std::vector<std::uint8_t>{0x12, 0x34, 0x56}),
            static_cast<std::uint16_t>(~0x6834));
  // Bytes that carry their own right checksum sum to zero.
  std::vector<std::uint8_t> with = words;
  with.push_back(0x22);
  with.push_back(0x0d);
  EXPECT_EQ(Checksum(with), 0);
  // The pseudo-header: addresses, protocol and a length above 16 bits in its two halves.
  const std::vector<std::uint8_t> src = {10, 0, 0, 1}, dst = {10, 0, 0, 2};
  EXPECT_EQ(PseudoHeaderSum(src, dst, 6, 0x10014),
            0x0a00u + 0x0001 + 0x0a00 + 0x0002 + 6 + 1 + 0x14);
}

}  // namespace
}  // namespace hushway::net
