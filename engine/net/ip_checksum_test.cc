#include "engine/net/ip_checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace hushway::net {
namespace {

TEST(IpChecksum, SumsWordsFoldsAndComplements) {
  // The worked example of the checksum's definition: the words sum to 0x2ddf0, 0xddf2 folded.
  const std::vector<std::uint8_t> words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ChecksumFold(ChecksumAdd(words)), static_cast<std::uint16_t>(~0xddf2));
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

TEST(IpChecksum, AgreesWithWordByWordSumsForEveryLengthAndStart) {
  // Lengths around the four-byte steps, spans that start at odd addresses, sums carried in, and
  // bytes that carry many end-around carries (all 0xff).
  std::vector<std::uint8_t> data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7);
  const std::vector<std::uint8_t> ones(1500, 0xff);
  const auto byWords = [](std::span<const std::uint8_t> b, std::uint64_t sum) {
    for (std::size_t i = 0; i < b.size(); i += 2) {
      sum += std::uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    }
    return ChecksumFold(sum);
  };
  for (const auto& bytes :
       {std::span<const std::uint8_t>(data), std::span<const std::uint8_t>(ones)}) {
    for (std::size_t start : {0, 1, 2, 3}) {
      for (std::size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 20, 1399, 1400, 1403, 1480}) {
        for (std::uint64_t carried : {0ull, 0x1fffeull, 0x123456789ull}) {
          const auto span = bytes.subspan(start, len);
          EXPECT_EQ(Checksum(span, carried), byWords(span, carried))
              << "start " << start << " length " << len << " carried " << carried;
        }
      }
    }
  }
}

}  // namespace
}  // namespace hushway::net
