// The Initial frame layout on payloads built by hand: whatever the draws, a payload keeps its
// size and its CRYPTO bytes at their offsets; a packet with no room to spare keeps its one
// frame; packets with other frames are never touched. How the layouts spread over many real
// first flights is tested on the client's own packets (initial_layout_flights_posix_test.cc).
#include "engine/quic/initial_layout.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/quic/byte_reader.h"
#include "engine/quic/byte_writer.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A payload of CRYPTO frames (offset, data), then `pings` PINGs, then `padding` zero bytes.
Bytes Payload(const std::vector<std::pair<uint64_t, Bytes>>& crypto, std::size_t pings,
              std::size_t padding) {
  ByteWriter w;
  for (const auto& [offset, data] : crypto) {
    w.Varint(0x06);
    w.Varint(offset);
    w.Varint(data.size());
    w.Bytes(data);
  }
  for (std::size_t i = 0; i < pings; ++i) w.Varint(0x01);
  Bytes out = w.Take();
  out.resize(out.size() + padding, 0);
  return out;
}

struct Read {
  bool ok = true;
  std::map<uint64_t, Bytes> crypto{};  // by offset
  std::size_t crypto_frames = 0, pings = 0, padding = 0;
};

Read Frames(const Bytes& payload) {
  Read r;
  ByteReader in(payload);
  while (!in.empty()) {
    uint64_t type = 0, offset = 0, length = 0;
    std::span<const uint8_t> data;
    if (!in.Varint(type)) return {.ok = false};
    if (type == 0x00) {
      ++r.padding;
    } else if (type == 0x01) {
      ++r.pings;
    } else if (type == 0x06 && in.Varint(offset) && in.Varint(length) && in.Bytes(length, data)) {
      ++r.crypto_frames;
      r.crypto[offset].assign(data.begin(), data.end());
    } else {
      return {.ok = false};
    }
  }
  return r;
}

// The CRYPTO data as one byte per stream offset.
std::map<uint64_t, uint8_t> Stream(const Read& r) {
  std::map<uint64_t, uint8_t> s;
  for (const auto& [offset, data] : r.crypto) {
    for (std::size_t i = 0; i < data.size(); ++i) s[offset + i] = data[i];
  }
  return s;
}

TEST(InitialLayout, KeepsSizeAndCryptoBytesWhateverTheDraws) {
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t most_crypto_frames;  // with the room the padding gives
  };
  const Case cases[] = {
      {"a hello and much padding", Payload({{0, Pattern(300, 1)}}, 0, 900), 11},
      {"the hello's tail at a two-byte offset", Payload({{1209, Pattern(548, 2)}}, 0, 640), 11},
      {"two frames and a PING", Payload({{0, Pattern(70, 3)}, {70, Pattern(90, 4)}}, 1, 500), 12},
      {"one byte to spare", Payload({{0, Pattern(1000, 5)}}, 0, 1), 1},
      {"no room at all", Payload({{0, Pattern(1200, 6)}}, 0, 0), 1},
      {"a 1-byte frame is never cut", Payload({{0, Pattern(1, 7)}}, 0, 400), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read before = Frames(c.payload);
    ASSERT_TRUE(before.ok);
    std::size_t most_seen = 0;
    for (int draw = 0; draw < 300; ++draw) {
      Bytes laid = c.payload;
      ASSERT_TRUE(ScatterInitialFrames(laid));
      ASSERT_EQ(laid.size(), c.payload.size());
      const Read after = Frames(laid);
      ASSERT_TRUE(after.ok);
      EXPECT_EQ(Stream(after), Stream(before));
      EXPECT_GE(after.pings, before.pings);
      EXPECT_LE(after.pings, before.pings + 9);
      EXPECT_LE(after.crypto_frames, c.most_crypto_frames);
      if (before.padding <= 1) {
        EXPECT_EQ(after.crypto_frames, before.crypto_frames);
        EXPECT_EQ(after.pings, before.pings);
      }
      most_seen = std::max(most_seen, after.crypto_frames);
    }
    // With room, the cuts happen.
    if (c.most_crypto_frames > 2) {
      EXPECT_GE(most_seen, c.most_crypto_frames - 2);
    }
  }
}

TEST(InitialLayout, LeavesOtherPacketsAsTheyAre) {
  Bytes ack = Payload({{0, Pattern(100, 1)}}, 0, 0);
  ack.insert(ack.begin(), {0x02, 0x00, 0x00, 0x00, 0x00});  // ACK of packet 0
  ack.resize(ack.size() + 300, 0);
  Bytes close = {0x1c, 0x00, 0x00, 0x00};  // CONNECTION_CLOSE, no reason
  close.resize(1000, 0);
  Bytes truncated = Payload({{0, Pattern(100, 2)}}, 0, 0);
  truncated.resize(50);
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"an ACK beside the CRYPTO data", ack},
      {"a CONNECTION_CLOSE", close},
      {"PINGs and padding only", Payload({}, 3, 500)},
      {"a CRYPTO frame cut short", truncated},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes laid = c.payload;
    EXPECT_FALSE(ScatterInitialFrames(laid));
    EXPECT_EQ(laid, c.payload);
  }
}

}  // namespace
}  // namespace hushway::quic
