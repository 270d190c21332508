#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace hushway::platform {
namespace {

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;

std::uint32_t Word(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at] << 8 | p[at + 1]);
}
std::uint32_t Long(const std::vector<std::uint8_t>& p, std::size_t at) {
  return Word(p, at) << 16 | Word(p, at + 2);
}

// Folded one's complement sum; a correct checksum makes its span sum to 0xffff.
std::uint32_t Folded(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint32_t>(sum);
}
std::uint64_t Add(const std::vector<std::uint8_t>& p, std::size_t from, std::size_t to,
                  std::uint64_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) sum += (i + 1 < to) ? Word(p, i) : p[i] << 8;
  return sum;
}
// The pseudo-header's sum for the transport part of `p` (protocol `proto`).
std::uint64_t Pseudo(const std::vector<std::uint8_t>& p, std::size_t ip, std::uint8_t proto) {
  const bool v4 = p[0] >> 4 == 4;
  return Add(p, v4 ? 12 : 8, v4 ? 20 : 40, proto + (p.size() - ip));
}

// An IP/TCP packet with 12 bytes of TCP options and `payload` bytes counting up from 0.
std::vector<std::uint8_t> TcpPacket(int version, std::size_t payload, std::uint8_t flags) {
  const std::size_t ip = version == 4 ? 20 : 40, tcp = 32;
  std::vector<std::uint8_t> p(ip + tcp + payload, 0);
  if (version == 4) {
    p[0] = 0x45;
    p[4] = 0x12, p[5] = 0x34;  // identification
    p[8] = 64;
    p[9] = 6;
    for (int i = 0; i < 8; ++i) p[12 + i] = static_cast<std::uint8_t>(10 + i);
  } else {
    p[0] = 0x60;
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<std::uint8_t>(0x20 + i);
  }
  p[ip] = 0x9c, p[ip + 1] = 0x40, p[ip + 3] = 80;
  p[ip + 4] = 0xff, p[ip + 5] = 0xff, p[ip + 6] = 0xfa, p[ip + 7] = 0x00;  // wraps
  p[ip + 12] = (tcp / 4) << 4;
  p[ip + 13] = flags;
  p[ip + 14] = 0xff;
  for (std::size_t i = ip + 20; i < ip + tcp; ++i) p[i] = 1;  // NOP options
  for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<std::uint8_t>(i);
  return p;
}

std::vector<std::uint8_t> Read(const VirtioHeader& h, const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> r(sizeof h + packet.size());
  std::memcpy(r.data(), &h, sizeof h);
  std::memcpy(r.data() + sizeof h, packet.data(), packet.size());
  return r;
}

std::vector<std::vector<std::uint8_t>> All(std::vector<std::uint8_t>& read, std::size_t room) {
  OffloadedRead r;
  r.Load(read);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> buf(room);
  while (const std::size_t n = r.Next(buf)) out.emplace_back(buf.begin(), buf.begin() + n);
  EXPECT_TRUE(r.Empty());
  return out;
}

TEST(OffloadedRead, CutsATcpSegmentIntoPacketsTheWireAccepts) {
  constexpr std::size_t kMss = 1000;
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    const std::size_t ip = version == 4 ? 20 : 40, headers = ip + 32;
    const auto big = TcpPacket(version, 3 * kMss + 123, kAck | kPsh | kFin | kCwr);
    VirtioHeader h{};
    h.flags = VirtioHeader::kNeedsChecksum;
    h.gso_type = version == 4 ? VirtioHeader::kTcpV4 : VirtioHeader::kTcpV6;
    h.gso_size = kMss;
    h.header_length = static_cast<std::uint16_t>(headers);
    auto read = Read(h, big);
    const auto segments = All(read, 1500);
    ASSERT_EQ(segments.size(), 4u);

    std::vector<std::uint8_t> payload;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = segments[i];
      const bool last = i + 1 == segments.size();
      ASSERT_EQ(s.size(), headers + (last ? 123 : kMss));
      if (version == 4) {
        EXPECT_EQ(Word(s, 2), s.size());
        EXPECT_EQ(Word(s, 4), 0x1234 + i);
        EXPECT_EQ(Folded(Add(s, 0, 20)), 0xffffu) << "IPv4 header checksum";
      } else {
        EXPECT_EQ(Word(s, 4), s.size() - 40);
      }
      EXPECT_EQ(Long(s, ip + 4), static_cast<std::uint32_t>(0xfffffa00u + i * kMss));
      const std::uint8_t want =
          static_cast<std::uint8_t>(kAck | (last ? kPsh | kFin : 0) | (i == 0 ? kCwr : 0));
      EXPECT_EQ(s[ip + 13], want);
      EXPECT_EQ(Folded(Add(s, ip, s.size(), Pseudo(s, ip, 6))), 0xffffu) << "TCP checksum";
      payload.insert(payload.end(), s.begin() + static_cast<long>(headers), s.end());
    }
    EXPECT_TRUE(
        std::equal(payload.begin(), payload.end(), big.begin() + static_cast<long>(headers)));
  }
}

TEST(OffloadedRead, FinishesAChecksumLeftPartial) {
  // A UDP datagram whose checksum field holds only the pseudo-header's sum.
  std::vector<std::uint8_t> p(28 + 5, 0);
  p[0] = 0x45, p[3] = static_cast<std::uint8_t>(p.size()), p[9] = 17;
  p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  p[21] = 53, p[23] = 99, p[25] = 13;
  std::memcpy(&p[28], "hello", 5);
  const std::uint32_t partial = Folded(Pseudo(p, 20, 17));
  p[26] = static_cast<std::uint8_t>(partial >> 8), p[27] = static_cast<std::uint8_t>(partial);
  VirtioHeader h{};
  h.flags = VirtioHeader::kNeedsChecksum;
  h.checksum_start = 20;
  h.checksum_offset = 6;
  auto read = Read(h, p);
  const auto out = All(read, 1500);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Folded(Add(out[0], 20, out[0].size(), Pseudo(out[0], 20, 17))), 0xffffu);
  EXPECT_TRUE(std::equal(out[0].begin() + 28, out[0].end(), p.begin() + 28));

  // One already whole goes as it is.
  read = Read(VirtioHeader{}, p);
  EXPECT_EQ(All(read, 1500), std::vector<std::vector<std::uint8_t>>{p});
}

TEST(OffloadedRead, HoldsNoPacketItCannotCut) {
  auto tcp = TcpPacket(4, 3000, kAck);
  auto udp = tcp;
  udp[9] = 17;
  const auto gso = [](std::uint8_t type, std::uint16_t size) {
    VirtioHeader h{};
    h.gso_type = type;
    h.gso_size = size;
    return h;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> read;
    std::size_t room;
  } cases[] = {
      {"not TCP", Read(gso(VirtioHeader::kTcpV4, 1000), udp), 1500},
      {"no segment size", Read(gso(VirtioHeader::kTcpV4, 0), tcp), 1500},
      {"IPv4 said to be IPv6", Read(gso(VirtioHeader::kTcpV6, 1000), tcp), 1500},
      {"UDP segmentation, never asked for", Read(gso(VirtioHeader::kUdpL4, 1000), tcp), 1500},
      {"headers cut short", Read(gso(VirtioHeader::kTcpV4, 1000), {tcp.begin(), tcp.begin() + 30}),
       1500},
      {"checksum place past the end",
       Read(
           [] {
             VirtioHeader h{};
             h.flags = VirtioHeader::kNeedsChecksum;
             h.checksum_start = 3051;
             return h;
           }(),
           tcp),
       4000},
      {"shorter than the header", {1, 2, 3}, 1500},
      {"segments larger than the room", Read(gso(VirtioHeader::kTcpV4, 1000), tcp), 500},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(All(c.read, c.room).empty());
  }
}

// Recomputes the IPv4 header and TCP checksums of a segment changed by hand.
void Reseal(std::vector<std::uint8_t>& s) {
  const bool v4 = s[0] >> 4 == 4;
  const std::size_t ip = v4 ? 20 : 40;
  if (v4) {
    s[10] = s[11] = 0;
    const std::uint32_t sum = ~Folded(Add(s, 0, 20)) & 0xffff;
    s[10] = static_cast<std::uint8_t>(sum >> 8), s[11] = static_cast<std::uint8_t>(sum);
  }
  s[ip + 16] = s[ip + 17] = 0;
  const std::uint32_t sum = ~Folded(Add(s, ip, s.size(), Pseudo(s, ip, 6))) & 0xffff;
  s[ip + 16] = static_cast<std::uint8_t>(sum >> 8), s[ip + 17] = static_cast<std::uint8_t>(sum);
}

// `payload` bytes of TCP data cut as the kernel would, `mss` per segment.
std::vector<std::vector<std::uint8_t>> Segments(int version, std::size_t payload, std::size_t mss,
                                                std::uint8_t flags = kAck) {
  VirtioHeader h{};
  h.gso_type = version == 4 ? VirtioHeader::kTcpV4 : VirtioHeader::kTcpV6;
  h.gso_size = static_cast<std::uint16_t>(mss);
  auto read = Read(h, TcpPacket(version, payload, flags));
  return All(read, 1500);
}

std::vector<std::uint8_t> Joined(const std::vector<std::vector<std::uint8_t>>& segments) {
  SegmentJoiner j;
  EXPECT_TRUE(j.Start(segments[0]));
  for (std::size_t i = 1; i < segments.size(); ++i) EXPECT_TRUE(j.Join(segments[i])) << i;
  const auto out = j.Finish();
  return {out.begin(), out.end()};
}

TEST(SegmentJoiner, JoinsWhatTheKernelCutsAgainTheSameWay) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    const auto segments = Segments(version, 5 * 1000 + 7, 1000, kAck | kPsh);
    ASSERT_EQ(segments.size(), 6u);
    auto joined = Joined(segments);
    VirtioHeader h;
    std::memcpy(&h, joined.data(), sizeof h);
    EXPECT_EQ(h.gso_type, version == 4 ? VirtioHeader::kTcpV4 : VirtioHeader::kTcpV6);
    EXPECT_EQ(h.gso_size, 1000);
    EXPECT_EQ(h.flags, VirtioHeader::kNeedsChecksum);
    EXPECT_EQ(joined.size(), kVirtioHeaderSize + TcpPacket(version, 5007, 0).size());
    // Cut once more, it gives back the very segments it was made of.
    EXPECT_EQ(All(joined, 1500), segments);
    // A device that sends it whole finishes its checksum from where the header says.
    h.gso_type = VirtioHeader::kNone;
    std::memcpy(joined.data(), &h, sizeof h);
    const auto whole = All(joined, 65536);
    ASSERT_EQ(whole.size(), 1u);
    const std::size_t ip = version == 4 ? 20 : 40;
    EXPECT_EQ(Folded(Add(whole[0], ip, whole[0].size(), Pseudo(whole[0], ip, 6))), 0xffffu);
  }
}

TEST(SegmentJoiner, RefusesWhatTheReceiverWouldNotMerge) {
  const auto base = Segments(4, 3000, 1000);
  const std::size_t tcp = 20;
  const struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool reseal = true;
  } cases[] = {
      {"another port", [](auto& s) { s[tcp + 1] ^= 1; }},
      {"a gap in the sequence", [](auto& s) { s[tcp + 7] ^= 1; }},
      {"another acknowledgement", [](auto& s) { s[tcp + 11] ^= 1; }},
      {"another window", [](auto& s) { s[tcp + 15] ^= 1; }},
      {"another option", [](auto& s) { s[tcp + 25] = 0; }},
      {"FIN", [](auto& s) { s[tcp + 13] |= kFin; }},
      {"another TTL", [](auto& s) { s[8] ^= 1; }},
      {"a congestion mark", [](auto& s) { s[1] |= 3; }},
      {"a fragment", [](auto& s) { s[6] |= 0x20; }},
      {"more data than the first", [](auto& s) { s.push_back(0), s[3]++; }},
      {"a wrong TCP checksum", [](auto& s) { s.back() ^= 1; }, false},
      {"a wrong IP checksum", [](auto& s) { s[10] ^= 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto second = base[1];
    c.change(second);
    if (c.reseal) Reseal(second);
    SegmentJoiner j;
    ASSERT_TRUE(j.Start(base[0]));
    EXPECT_FALSE(j.Join(second));
    EXPECT_TRUE(j.Join(base[1])) << "a refusal must leave the packet as it was";
  }

  // After a short or pushed segment nothing more joins; a segment without data never leads.
  auto shortOne = Segments(4, 1500, 1000);
  SegmentJoiner j;
  ASSERT_TRUE(j.Start(shortOne[0]));
  ASSERT_TRUE(j.Join(shortOne[1]));
  auto after = shortOne[1];
  after[tcp + 7] = static_cast<std::uint8_t>(after[tcp + 7] + 500);
  Reseal(after);
  EXPECT_FALSE(j.Join(after));
  const auto pushed = Segments(4, 1000, 1000, kAck | kPsh);
  ASSERT_TRUE(j.Start(pushed[0]));
  EXPECT_FALSE(j.Join(base[1]));
  EXPECT_FALSE(j.Start(TcpPacket(4, 0, kAck)));
}

}  // namespace
}  // namespace hushway::platform
