/*
 * Builds IPv4 and IPv6 packets by hand, passes them to Respond and checks the answer field by
 * field, or checks that there is none. V4 and V6 put an IP header in front of a transport segment,
 * and Verify recomputes the checksum of what comes back. The requests leave their checksum fields
 * zero, so the checksum checks concern the answers alone.
 */
#include "tools/gateway/responder.h"

#include <gtest/gtest.h>

#include "engine/net/ip_checksum.h"

namespace hushway::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A transport checksum over the pseudo-header and the segment; 0 when the segment is right.
std::uint16_t Verify(const Bytes& p) {
  const bool v6 = p[0] >> 4 == 6;
  const std::size_t ip = v6 ? 40 : 20;
  const std::uint8_t proto = v6 ? p[6] : p[9];
  const std::span<const std::uint8_t> l4(p.data() + ip, p.size() - ip);
  // ICMP over IPv4 is summed without a pseudo-header; ICMPv6, protocol 58, takes the longer path
  // below.
  if (proto == 1) return net::Checksum(l4);
  // Source and destination lie side by side in both headers, so one range covers them: 32 bytes
  // for IPv6, 8 for IPv4. With the four bytes added next the length stays even, which the pairwise
  // loop needs.
  Bytes pseudo(p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 40 : 20));
  pseudo.insert(pseudo.end(), {0, proto, static_cast<std::uint8_t>(l4.size() >> 8),
                               static_cast<std::uint8_t>(l4.size())});
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < pseudo.size(); i += 2) sum += pseudo[i] << 8 | pseudo[i + 1];
  return net::Checksum(l4, sum);
}

Bytes V4(std::uint8_t proto, Bytes l4, std::size_t options = 0) {
  Bytes p(20 + options, 0);
  // The low four bits count the header in 32-bit words, so `options` must be a multiple of four: 8
  // bytes of options give 28 / 4 = 7 and a first byte of 0x47.
  p[0] = static_cast<std::uint8_t>(0x40 | (20 + options) / 4);
  const std::size_t total = p.size() + l4.size();
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 7;
  p[9] = proto;
  const Bytes addrs = {10, 8, 0, 2, 192, 0, 2, 9};
  std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

Bytes V6(std::uint8_t proto, Bytes l4) {
  Bytes p(40, 0);
  p[0] = 0x60;
  // Unlike the IPv4 total length, this field leaves out the 40-byte header: a 12-byte segment is
  // written as 12 here but as 32 by V4.
  p[4] = static_cast<std::uint8_t>(l4.size() >> 8);
  p[5] = static_cast<std::uint8_t>(l4.size());
  p[6] = proto;
  p[7] = 9;
  p[8] = 0xfd;
  p[23] = 2;   // fd00::2
  p[24] = 0x20;
  p[25] = 0x01;
  p[39] = 9;   // 2001::9
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

TEST(Responder, AnswersEchoRequests) {
  const Bytes echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  const Bytes echo6 = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  // Port 40000 (0x9c40) to port 7, with a length of 12: the 8-byte UDP header and four bytes of
  // payload.
  const Bytes udp = {0x9c, 0x40, 0, 7, 0, 12, 0, 0, 'a', 'b', 'c', 'd'};
  const struct {
    const char* name;
    Bytes in;
    std::uint8_t type;  // ICMP type of the answer, or 0xff for UDP
  } cases[] = {
      {"icmp echo", V4(1, echo), 0},
      {"icmp echo with ip options", V4(1, echo, 8), 0},
      {"udp", V4(17, udp), 0xff},
      {"icmpv6 echo", V6(58, echo6), 129},
      {"udp over ipv6", V6(17, udp), 0xff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Respond(c.in);
    // Fatal, since the next line dereferences the optional; a missing answer therefore ends the
    // test before the remaining cases.
    ASSERT_TRUE(out.has_value());
    const Bytes& r = *out;
    const bool v6 = r[0] >> 4 == 6;
    const std::size_t ip = v6 ? 40 : 20;
    if (v6) {
      EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 24), Bytes(c.in.begin() + 24, c.in.begin() + 40));
      EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 40), Bytes(c.in.begin() + 8, c.in.begin() + 24));
    } else {
      // Holds for the request with options too: the answer has a plain 20-byte header, so its size
      // is 32 bytes although that request has 40.
      EXPECT_EQ(r[0], 0x45);
      EXPECT_EQ(r.size(), 20 + 12u);
      // A sum over a header that includes its own correct checksum comes out as 0.
      EXPECT_EQ(net::Checksum(std::span(r).first(20)), 0);
      EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), (Bytes{192, 0, 2, 9}));
      EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 20), (Bytes{10, 8, 0, 2}));
    }
    if (c.type == 0xff) {
      EXPECT_EQ(Bytes(r.begin() + ip, r.begin() + ip + 4), (Bytes{0, 7, 0x9c, 0x40}));
    } else {
      EXPECT_EQ(r[ip], c.type);
    }
    EXPECT_EQ(Bytes(r.end() - 4, r.end()), Bytes(c.in.end() - 4, c.in.end()));  // payload kept
    EXPECT_EQ(Verify(r), 0);
  }
}

TEST(Responder, LeavesOtherPacketsUnanswered) {
  Bytes fragment = V4(1, {8, 0, 0, 0, 0, 1, 0, 1});
  fragment[6] = 0x20;  // more fragments
  // The UDP length claims 30 bytes where only the 8-byte header is present.
  Bytes shortUdp = V4(17, {0, 1, 0, 2, 0, 30, 0, 0});  // length field past the packet
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"echo reply", V4(1, {0, 0, 0, 0, 0, 1, 0, 1})},
      {"tcp", V4(6, Bytes(20, 0))},
      {"fragment", fragment},
      {"udp with a wrong length", shortUdp},
      {"icmpv4 inside ipv6", V6(1, {8, 0, 0, 0, 0, 1, 0, 1})},
      {"truncated", Bytes{0x45, 0, 0}},
      {"not ip", Bytes{0x00, 1, 2, 3}},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Respond(c.in).has_value()) << c.name;
}

}  // namespace
}  // namespace hushway::gateway
