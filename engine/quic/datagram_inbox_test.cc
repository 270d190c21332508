#include "engine/quic/datagram_inbox.h"

#include <gtest/gtest.h>

namespace hushway::quic {
namespace {

// A peer that floods while the reader is away: whatever the datagrams' size, the inbox never
// holds more than its cap, keeps the oldest in order and counts what it lost.
TEST(DatagramInbox, HoldsNoMoreThanItsCapWhateverTheDatagramSize) {
  constexpr std::size_t kCap = 64 * 1024;
  for (const std::size_t size : {std::size_t{1}, std::size_t{1350}}) {
    SCOPED_TRACE(size);
    DatagramInbox inbox(kCap);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < 10000; ++i) {
      std::vector<uint8_t> d(size, static_cast<uint8_t>(i));
      if (inbox.Push(d)) ++kept;
    }
    EXPECT_LE(inbox.held(), kCap);
    EXPECT_EQ(kept, kCap / (size + DatagramInbox::kOverhead));
    EXPECT_EQ(inbox.dropped(), 10000 - kept);
    for (std::size_t i = 0; i < kept; ++i) {
      auto d = inbox.Pop();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->front(), static_cast<uint8_t>(i));
    }
    EXPECT_FALSE(inbox.Pop().has_value());
    EXPECT_EQ(inbox.held(), 0u);
    // Room again once read.
    EXPECT_TRUE(inbox.Push(std::vector<uint8_t>(size)));
  }
}

}  // namespace
}  // namespace hushway::quic
