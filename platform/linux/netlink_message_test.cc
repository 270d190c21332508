/*
 * Checks the netlink parsers against messages laid out byte by byte, and the request builders by
 * parsing what they produce. Small helpers append little-endian integers and padded attributes to
 * a growing byte vector; RouteMsg puts a header and an rtmsg in front, and the tests send the
 * result through SplitMessages before a typed parser sees a single message. The hand-built input
 * matters because a round trip alone would not notice a mistake that builder and parser share. The
 * last test works on RouteInfo values instead of bytes and covers the choice of the default route.
 */
#include "platform/linux/netlink_message.h"

#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/linux/rtnetlink.h"

namespace hushway::platform::nl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian helpers for writing kernel messages by hand (the test host is x86-64).
void Put16(Bytes& b, std::uint16_t v) {
  // Low byte first: 0x1234 is stored as 34 12.
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}
// The padding is counted from the start of `b`, so `b` must already hold a multiple of four bytes
// when an attribute is appended.
void Attr(Bytes& b, std::uint16_t type, const Bytes& data) {
  // The length covers the 4-byte attribute header and the data but not the padding: {1, 2, 3} is
  // written with length 7 and takes up 8 bytes.
  Put16(b, static_cast<std::uint16_t>(4 + data.size()));
  Put16(b, type);
  b.insert(b.end(), data.begin(), data.end());
  while (b.size() % 4) b.push_back(0);
}
Bytes U32(std::uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
// A whole message: header, rtmsg, attributes.
Bytes RouteMsg(std::uint8_t family, std::uint8_t dst_len, std::uint8_t table, std::uint8_t type,
               const Bytes& attrs, std::uint32_t seq = 7) {
  // Eight one-byte rtmsg fields; the two zeros are the source prefix length and the TOS. With the
  // flags the struct is 12 bytes long, so the attributes begin at offset 28 of the message.
  Bytes body = {family, dst_len, 0, 0, table, RTPROT_BOOT, RT_SCOPE_UNIVERSE, type};
  Put32(body, 0);  // rtm_flags
  body.insert(body.end(), attrs.begin(), attrs.end());
  Bytes m;
  // nlmsg_len includes its own 16-byte header: a route without attributes gives 16 + 12 = 28.
  Put32(m, static_cast<std::uint32_t>(16 + body.size()));
  Put16(m, RTM_NEWROUTE);
  Put16(m, NLM_F_MULTI);
  Put32(m, seq);
  Put32(m, 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Dereferences the parse result unchecked, so `s` must be a valid address literal.
core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

TEST(NetlinkMessage, ParsesRoutesBuiltByHand) {
  struct Case {
    const char* name;
    Bytes msg;
    const char* dst;
    const char* gateway;  // nullptr: none
    int oif;
    std::uint32_t priority;
  };
  Bytes v4default;
  Attr(v4default, RTA_TABLE, U32(RT_TABLE_MAIN));
  Attr(v4default, RTA_PRIORITY, U32(25));
  Attr(v4default, RTA_GATEWAY, {192, 168, 1, 1});
  Attr(v4default, RTA_OIF, U32(2));
  // Has neither gateway nor priority, so the parsed route must report no gateway and priority 0.
  // The /16 comes from the rtmsg, since RTA_DST carries only the address.
  Bytes v4net;
  Attr(v4net, RTA_DST, {10, 1, 0, 0});
  Attr(v4net, RTA_OIF, U32(5));
  Attr(v4net, 0x7f, {1, 2, 3});  // unknown attribute with padding, skipped
  Bytes v6half;
  Attr(v6half, RTA_DST, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Attr(v6half, RTA_OIF, U32(9));
  Attr(v6half, RTA_PRIORITY, U32(1024));
  const Case cases[] = {
      {"ipv4 default", RouteMsg(AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, v4default), "0.0.0.0/0",
       "192.168.1.1", 2, 25},
      {"ipv4 network", RouteMsg(AF_INET, 16, RT_TABLE_MAIN, RTN_UNICAST, v4net), "10.1.0.0/16",
       nullptr, 5, 0},
      {"ipv6 half", RouteMsg(AF_INET6, 1, RT_TABLE_MAIN, RTN_UNICAST, v6half), "8000::/1", nullptr,
       9, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msgs = SplitMessages(c.msg);
    ASSERT_TRUE(msgs.has_value()) << msgs.error().text();
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_EQ((*msgs)[0].seq, 7u);
    auto r = ParseRoute((*msgs)[0]);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->dst.ToString(), c.dst);
    EXPECT_EQ(r->gateway.has_value(), c.gateway != nullptr);
    if (c.gateway) {
      EXPECT_EQ(r->gateway->ToString(), c.gateway);
    }
    EXPECT_EQ(r->oif, c.oif);
    EXPECT_EQ(r->priority, c.priority);
    EXPECT_EQ(r->table, static_cast<std::uint32_t>(RT_TABLE_MAIN));
  }
}

// An error may surface in either step: SplitMessages may refuse the whole input, or ParseRoute the
// one message it yields. Both count as a rejection.
TEST(NetlinkMessage, RejectsTruncatedInput) {
  Bytes attrs;
  Attr(attrs, RTA_DST, {10, 0, 0, 0});
  const Bytes good = RouteMsg(AF_INET, 8, RT_TABLE_MAIN, RTN_UNICAST, attrs);
  struct Case {
    const char* name;
    Bytes msg;
  };
  Bytes cut = good;
  // The intact message is 16 + 12 + 8 = 36 bytes; 33 remain while the header still says 36.
  cut.resize(cut.size() - 3);  // header claims more than is there
  Bytes long_attr = good;
  // Offset 28 is the low byte of the attribute's length. It changes from 8 to 64, with only 8
  // bytes left in the message.
  long_attr[16 + 12] = 0x40;  // first attribute length runs past the end
  Bytes short_body = good;
  short_body.resize(20);
  // Header and size agree on 20, so the framing is valid and only the 4-byte body is wrong, where
  // rtmsg needs 12. Changing the low byte is enough because 36 fits in one byte.
  short_body[0] = 20;  // a route message too short for rtmsg
  const Case cases[] = {{"cut message", cut},
                        {"attribute too long", long_attr},
                        {"body shorter than rtmsg", short_body}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msgs = SplitMessages(c.msg);
    if (!msgs) continue;
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_FALSE(ParseRoute((*msgs)[0]).has_value());
  }
}

TEST(NetlinkMessage, SplitsSeveralMessagesAndReadsErrors) {
  Bytes both = RouteMsg(AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, {}, 1);
  Bytes err;
  // An error body is a 4-byte code followed by the 16-byte header of the request it answers.
  Put32(err, 16 + 20);
  Put16(err, NLMSG_ERROR);
  Put16(err, 0);
  Put32(err, 2);
  Put32(err, 0);
  // The kernel sends the errno negated; ErrorCode is expected to return it positive, so -17 comes
  // back as 17.
  Put32(err, static_cast<std::uint32_t>(-17));  // -EEXIST
  err.resize(err.size() + 16, 0);               // the echoed request header
  both.insert(both.end(), err.begin(), err.end());
  auto msgs = SplitMessages(both);
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].seq, 2u);
  auto code = ErrorCode((*msgs)[1]);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 17);
  // A message of another type must give no code at all, which differs from a code of 0, the
  // kernel's acknowledgement.
  EXPECT_FALSE(ErrorCode((*msgs)[0]).has_value());
}

TEST(NetlinkMessage, RouteRequestRoundTrips) {
  // Both families, each with and without a gateway, and one nonzero priority.
  const RouteSpec specs[] = {
      {*core::IPNet::Parse("0.0.0.0/1"), std::nullopt, 7, 0},
      {*core::IPNet::Parse("198.51.100.7/32"), A("192.168.1.1"), 2, 0},
      {*core::IPNet::Parse("8000::/1"), std::nullopt, 7, 0},
      {*core::IPNet::Parse("2001:db8::/32"), A("fe80::1"), 3, 50},
  };
  for (const RouteSpec& s : specs) {
    SCOPED_TRACE(RouteText(s));
    const Bytes msg = BuildRouteRequest(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE, s, 42);
    nlmsghdr h;
    // Copied out because the byte vector holds no nlmsghdr object that could be read through a
    // cast pointer.
    std::memcpy(&h, msg.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_len, msg.size());
    EXPECT_EQ(h.nlmsg_len % 4, 0u);
    auto msgs = SplitMessages(msg);
    ASSERT_TRUE(msgs.has_value());
    auto r = ParseRoute((*msgs)[0]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dst, s.dst);
    EXPECT_EQ(r->gateway, s.via);
    EXPECT_EQ(r->oif, s.oif);
    EXPECT_EQ(r->priority, s.priority);
    // RouteSpec is given no protocol, so the builder has to stamp it. Crash recovery in the router
    // finds leftover routes by this number.
    EXPECT_EQ(r->protocol, kRouteProtocol);
  }
}

TEST(NetlinkMessage, AddressAndLinkMessages) {
  const Bytes addr = BuildAddrRequest(RTM_NEWADDR, NLM_F_REQUEST, 4, {A("10.8.0.5"), 24}, 1);
  auto msgs = SplitMessages(addr);
  ASSERT_TRUE(msgs.has_value());
  auto a = ParseAddr((*msgs)[0]);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->index, 4);
  EXPECT_EQ(a->local.ToString(), "10.8.0.5/24");

  MessageBuilder b(RTM_NEWLINK, 0);
  Bytes ifi(16, 0);
  // ifi_index is a 4-byte field at offset 4; setting its low byte makes it 9 on a little-endian
  // host.
  ifi[4] = 9;  // ifi_index
  b.AddBytes(ifi);
  b.AddAttrString(IFLA_IFNAME, "Hushway");
  b.AddAttrU32(IFLA_MTU, 1400);
  const Bytes link = b.Finish(3);
  msgs = SplitMessages(link);
  ASSERT_TRUE(msgs.has_value());
  auto l = ParseLink((*msgs)[0]);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->index, 9);
  EXPECT_EQ(l->name, "Hushway");
  EXPECT_EQ(l->mtu, 1400u);
}

// The kernel's answer for one ARP entry, written by hand (the test host is little-endian).
TEST(NetlinkMessage, ReadsANeighbourEntryBuiltByHand) {
  Bytes body = {AF_INET, 0, 0, 0};  // ndm_family and padding
  Put32(body, 3);                   // ndm_ifindex
  Put16(body, NUD_REACHABLE);       // ndm_state
  body.push_back(0);                // ndm_flags
  body.push_back(1);                // ndm_type
  Attr(body, NDA_DST, {192, 168, 1, 1});
  // Six bytes give an attribute length of 10, padded to 12. The parsed address must have six bytes
  // again, without the padding.
  Attr(body, NDA_LLADDR, {0xaa, 0xbb, 0xcc, 0x01, 0x02, 0x03});
  Bytes m;
  Put32(m, static_cast<std::uint32_t>(16 + body.size()));
  Put16(m, RTM_NEWNEIGH);
  Put16(m, NLM_F_MULTI);
  Put32(m, 1);
  Put32(m, 0);
  m.insert(m.end(), body.begin(), body.end());
  auto msgs = SplitMessages(m);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().text();
  auto n = ParseNeigh((*msgs)[0]);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(n->index, 3);
  EXPECT_EQ(n->state, NUD_REACHABLE);
  ASSERT_TRUE(n->dst.has_value());
  EXPECT_EQ(n->dst->ToString(), "192.168.1.1");
  EXPECT_EQ(n->lladdr, (Bytes{0xaa, 0xbb, 0xcc, 0x01, 0x02, 0x03}));
}

TEST(LowestMetricDefault, PicksTheLowestMetricFirstOnTies) {
  // Builds a unicast route in the main table; the family follows from the destination, so a case
  // cannot contradict itself.
  auto route = [](const char* dst, const char* gw, int oif, std::uint32_t metric) {
    RouteInfo r;
    r.dst = *core::IPNet::Parse(dst);
    r.family = r.dst.addr.Is4() ? AF_INET : AF_INET6;
    if (gw) r.gateway = A(gw);
    r.oif = oif;
    r.priority = metric;
    r.table = RT_TABLE_MAIN;
    r.type = RTN_UNICAST;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<RouteInfo> routes;
    int exclude;
    const char* want;  // gateway text, "" for a device-only route, nullptr for none
  };
  // An exclude of 0 filters out nothing, as interface indexes start at 1. With 7 excluded, the
  // route of metric 1 on that interface is passed over and metric 100 wins.
  const Case cases[] = {
      {"metrics 35 and 25",
       {route("0.0.0.0/0", "10.0.0.1", 2, 35), route("0.0.0.0/0", "192.168.1.1", 3, 25)},
       0,
       "192.168.1.1"},
      {"equal metrics: first wins",
       {route("0.0.0.0/0", "10.0.0.1", 2, 25), route("0.0.0.0/0", "192.168.1.1", 3, 25)},
       0,
       "10.0.0.1"},
      {"half routes are no default", {route("0.0.0.0/1", nullptr, 7, 0)}, 0, nullptr},
      {"ipv6 default ignored for ipv4", {route("::/0", "fe80::1", 2, 1)}, 0, nullptr},
      {"route through the tunnel skipped",
       {route("0.0.0.0/0", "10.8.0.1", 7, 1), route("0.0.0.0/0", "192.168.1.1", 2, 100)},
       7,
       "192.168.1.1"},
      {"device-only default", {route("0.0.0.0/0", nullptr, 4, 10)}, 0, ""},
      {"no routes", {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = LowestMetricDefault(c.routes, AF_INET, c.exclude);
    ASSERT_EQ(best.has_value(), c.want != nullptr);
    if (!c.want) continue;
    EXPECT_EQ(best->gateway ? best->gateway->ToString() : "", c.want);
  }
}

}  // namespace
}  // namespace hushway::platform::nl
