/*
 * Runs a three-chunk send buffer through a table of write positions and acknowledgements, checking
 * which bytes are offered next and which chunks survive.
 */
#include "engine/quic/send_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hushway::quic {
namespace {

// Views the string without copying, so it must outlive the span; Append copies the bytes before
// the loop's temporary string dies.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Stream offsets: "abc" 0-3, "defg" 3-7, "hi" 7-9.
TEST(SendBuffer, OffersWhatNgtcp2LacksAndKeepsChunksUntilAcknowledged) {
  // With written at 5 and an ack of 5, "abc" goes because 0+3 is at most 5, while "defg" stays
  // because it ends at 7. Unsent then skips 5-3=2 bytes and offers "fg".
  struct Case {
    const char* name;
    uint64_t written;
    std::vector<uint64_t> acks;
    std::size_t max;
    std::vector<std::string> unsent;
    std::size_t chunks_left;
    uint64_t acked;
  } const cases[] = {
      {"nothing written", 0, {}, 16, {"abc", "defg", "hi"}, 3, 0},
      {"written to a chunk boundary", 3, {}, 16, {"defg", "hi"}, 3, 0},
      {"written into a chunk", 5, {}, 16, {"fg", "hi"}, 3, 0},
      {"all written", 9, {}, 16, {}, 3, 0},
      {"at most max vectors", 0, {}, 2, {"abc", "defg"}, 3, 0},
      {"an ack inside a chunk keeps it", 5, {5}, 16, {"fg", "hi"}, 2, 5},
      {"a lower ack after a higher one takes nothing back", 9, {7, 3}, 16, {}, 1, 7},
      {"everything acknowledged", 9, {9}, 16, {}, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendBuffer b;
    for (const char* s : {"abc", "defg", "hi"}) b.Append(Bytes(s));
    ASSERT_EQ(b.end, 9u);
    b.written = c.written;
    for (uint64_t a : c.acks) b.Ack(a);

    ngtcp2_vec vec[16];
    const std::size_t n = b.Unsent(vec, c.max);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < n; ++i) {
      got.emplace_back(reinterpret_cast<const char*>(vec[i].base), vec[i].len);
    }
    EXPECT_EQ(got, c.unsent);
    EXPECT_EQ(b.chunks.size(), c.chunks_left);
    EXPECT_EQ(b.acked, c.acked);
  }
}

}  // namespace
}  // namespace hushway::quic
