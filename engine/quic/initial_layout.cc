#include "engine/quic/initial_layout.h"

#include <algorithm>
#include <vector>

#include "engine/quic/byte_reader.h"
#include "engine/quic/byte_writer.h"
#include "engine/quic/packet_sender.h"
#include "engine/quic/random.h"

namespace hushway::quic {
namespace {

constexpr uint64_t kPadding = 0x00;
constexpr uint64_t kPing = 0x01;
constexpr uint64_t kCrypto = 0x06;

constexpr uint64_t kMostCuts = 10;
constexpr std::size_t kMostPings = 10;  // exclusive: a packet gets 0 to 9

struct Frame {
  uint64_t type = kPadding;
  uint64_t offset = 0;              // CRYPTO
  std::span<const uint8_t> data{};  // CRYPTO
  std::size_t padding = 0;          // PADDING: the run's length
};

std::size_t CryptoHeaderSize(uint64_t offset, std::size_t length) {
  return 1 + VarintSize(offset) + VarintSize(length);
}

// The CRYPTO frames in the order sent and the number of PINGs; false for any other frame.
bool ReadFrames(std::span<const uint8_t> payload, std::vector<Frame>& crypto, std::size_t& pings) {
  ByteReader r(payload);
  while (!r.empty()) {
    uint64_t type = 0;
    if (!r.Varint(type)) return false;
    if (type == kPadding) continue;
    if (type == kPing) {
      ++pings;
      continue;
    }
    Frame f{.type = kCrypto};
    uint64_t length = 0;
    if (type != kCrypto || !r.Varint(f.offset) || !r.Varint(length) || !r.Bytes(length, f.data)) {
      return false;
    }
    crypto.push_back(f);
  }
  return !crypto.empty();
}

// Step 1: up to 10 cuts of randomly chosen frames at random points, each paid from the
// padding with the header bytes it adds; a 1-byte frame stays whole.
void CutCryptoFrames(std::vector<Frame>& crypto, std::size_t& padding) {
  for (uint64_t cuts = RandomBelow(kMostCuts + 1); cuts > 0; --cuts) {
    const std::size_t i = static_cast<std::size_t>(RandomBelow(crypto.size()));
    const Frame whole = crypto[i];
    if (whole.data.size() < 2) continue;
    const std::size_t at = 1 + static_cast<std::size_t>(RandomBelow(whole.data.size() - 1));
    Frame head = whole, tail = whole;
    head.data = whole.data.first(at);
    tail.offset = whole.offset + at;
    tail.data = whole.data.subspan(at);
    const std::size_t cost = CryptoHeaderSize(head.offset, head.data.size()) +
                             CryptoHeaderSize(tail.offset, tail.data.size()) -
                             CryptoHeaderSize(whole.offset, whole.data.size());
    if (cost > padding) return;
    padding -= cost;
    crypto[i] = head;
    crypto.insert(crypto.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
  }
}

// Steps 3 and 4: before each frame a run of padding drawn from 0 to what is left, the rest at
// the end, then every frame and run in a uniformly random order.
std::vector<Frame> SpreadAndShuffle(const std::vector<Frame>& frames, std::size_t padding) {
  std::vector<Frame> out;
  for (const Frame& f : frames) {
    const std::size_t run = static_cast<std::size_t>(RandomBelow(padding + 1));
    if (run > 0) out.push_back({.padding = run});
    padding -= run;
    out.push_back(f);
  }
  if (padding > 0) out.push_back({.padding = padding});
  Shuffle(out);
  return out;
}

std::vector<uint8_t> Encode(const std::vector<Frame>& frames) {
  ByteWriter w;
  for (const Frame& f : frames) {
    if (f.type == kCrypto) {
      w.Varint(kCrypto);
      w.Varint(f.offset);
      w.Varint(f.data.size());
      w.Bytes(f.data);
    } else if (f.type == kPing) {
      w.Varint(kPing);
    } else {
      for (std::size_t n = 0; n < f.padding; ++n) w.U8(kPadding);
    }
  }
  return w.Take();
}

// A version 1 Initial packet's first byte and version, still in the clear.
bool IsInitial(std::span<const uint8_t> header) {
  return header.size() >= 5 && (header[0] & 0xb0) == 0x80 && header[1] == 0 && header[2] == 0 &&
         header[3] == 0 && header[4] == 1;
}

}  // namespace

bool ScatterInitialFrames(std::span<uint8_t> payload) {
  const std::vector<uint8_t> original(payload.begin(), payload.end());
  std::vector<Frame> frames;
  std::size_t pings = 0;
  if (!ReadFrames(original, frames, pings)) return false;
  std::size_t used = pings;
  for (const Frame& f : frames) used += CryptoHeaderSize(f.offset, f.data.size()) + f.data.size();
  if (used > payload.size()) return false;  // longer encodings than ours: leave it be
  std::size_t padding = payload.size() - used;

  CutCryptoFrames(frames, padding);
  // Step 2: PINGs, a byte of padding each.
  const std::size_t room = std::min(kMostPings, padding);
  const std::size_t added = room == 0 ? 0 : static_cast<std::size_t>(RandomBelow(room));
  padding -= added;
  frames.insert(frames.end(), pings + added, Frame{.type = kPing});

  const std::vector<uint8_t> laid = Encode(SpreadAndShuffle(frames, padding));
  if (laid.size() != payload.size()) return false;
  std::copy(laid.begin(), laid.end(), payload.begin());
  return true;
}

void ScatterInitialPackets(PacketBatch& batch) {
  for (const PendingProtection::ClearPacket& p : batch.protection().ClearPackets(batch.packets())) {
    if (IsInitial(p.header)) ScatterInitialFrames(p.payload);
  }
}

}  // namespace hushway::quic
