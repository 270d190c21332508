/*
 * Turns route and address requests into rtnetlink bytes and the kernel's answers into plain
 * structs. MessageBuilder writes a request front to back, and Finish fills in the length once the
 * size is known. Answers go the other way: SplitMessages cuts a datagram into messages, then a
 * parser copies the fixed header out and walks the attributes behind it. Messages and attributes
 * only point into the received buffer, which must outlive them, while the parsed structs own their
 * data. Lengths that do not fit are returned as errors.
 */
#include "platform/linux/netlink_message.h"

#include <fmt/format.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace hushway::platform::nl {
namespace {

// Rounds up to a multiple of four: 5 gives (5 + 3) & ~3 = 8, and 8 stays 8.
constexpr std::size_t Align(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Copies the header out because a byte span need not be aligned for T. A longer payload is fine,
// as attributes follow the header.
template <typename T>
core::Result<T> ReadFixed(std::span<const std::uint8_t> payload, std::string_view what) {
  if (payload.size() < sizeof(T)) {
    return core::Fail(
        fmt::format("netlink: {} message of {} bytes is too short", what, payload.size()));
  }
  T out;
  std::memcpy(&out, payload.data(), sizeof(T));
  return out;
}

// The length must match the family exactly. Otherwise the result is empty and the caller decides:
// ParseAddr fails without an address, ParseRoute goes on.
std::optional<core::IPAddr> AddrFrom(std::uint8_t family, std::span<const std::uint8_t> d) {
  if (family == AF_INET && d.size() == 4) return core::IPAddr::V4({d[0], d[1], d[2], d[3]});
  if (family == AF_INET6 && d.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::copy(d.begin(), d.end(), b.begin());
    return core::IPAddr::V6(b);
  }
  return std::nullopt;
}

// An attribute of fewer than four bytes reads as 0, not as an error.
std::uint32_t U32(std::span<const std::uint8_t> d) {
  std::uint32_t v = 0;
  if (d.size() >= 4) std::memcpy(&v, d.data(), 4);
  return v;
}

}  // namespace

// Puts the header at the front with length and sequence number still 0; Finish overwrites both.
MessageBuilder::MessageBuilder(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  buf_.resize(sizeof h);
  std::memcpy(buf_.data(), &h, sizeof h);
}

void MessageBuilder::AddBytes(std::span<const std::uint8_t> fixed) {
  buf_.insert(buf_.end(), fixed.begin(), fixed.end());
  buf_.resize(Align(buf_.size()));
}

void MessageBuilder::AddAttr(std::uint16_t type, std::span<const std::uint8_t> data) {
  rtattr a{};
  a.rta_type = type;
  // The length counts the 4-byte attribute header and the data but not the padding: 5 bytes of
  // data give 9, while the buffer grows by 12.
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(data.size()));
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&a);
  buf_.insert(buf_.end(), p, p + sizeof a);
  buf_.insert(buf_.end(), data.begin(), data.end());
  buf_.resize(Align(buf_.size()));
}

void MessageBuilder::AddAttrU8(std::uint16_t type, std::uint8_t value) {
  AddAttr(type, {&value, 1});
}

void MessageBuilder::AddAttrU32(std::uint16_t type, std::uint32_t value) {
  AddAttr(type, {reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
}

void MessageBuilder::AddAttrString(std::uint16_t type, std::string_view text) {
  std::vector<std::uint8_t> z(text.begin(), text.end());
  z.push_back(0);
  AddAttr(type, z);
}

void MessageBuilder::AddAttrAddr(std::uint16_t type, const core::IPAddr& addr) {
  if (addr.Is4()) {
    const auto b = addr.V4Bytes();
    AddAttr(type, b);
  } else {
    AddAttr(type, addr.Bytes16());
  }
}

// The mark is an offset and not a pointer, since later additions may move the buffer.
std::size_t MessageBuilder::BeginNested(std::uint16_t type) {
  const std::size_t mark = buf_.size();
  AddAttr(type, {});
  return mark;
}

void MessageBuilder::EndNested(std::size_t mark) {
  rtattr a;
  std::memcpy(&a, buf_.data() + mark, sizeof a);
  // Covers everything added since BeginNested, padding included: with the mark at 32 and the
  // buffer now at 52 bytes, the length becomes 20.
  a.rta_len = static_cast<unsigned short>(buf_.size() - mark);
  std::memcpy(buf_.data() + mark, &a, sizeof a);
}

// Returns a copy and keeps the buffer, so a second call gives the same message under another
// sequence number.
std::vector<std::uint8_t> MessageBuilder::Finish(std::uint32_t seq) {
  nlmsghdr h;
  std::memcpy(&h, buf_.data(), sizeof h);
  h.nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  h.nlmsg_seq = seq;
  std::memcpy(buf_.data(), &h, sizeof h);
  return buf_;
}

core::Result<std::vector<Message>> SplitMessages(std::span<const std::uint8_t> buf) {
  std::vector<Message> out;
  while (buf.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data(), sizeof h);
    // A length of 0 would keep the loop in place, and one below the header size would make the
    // payload size wrap around.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > buf.size()) {
      return core::Fail(fmt::format("netlink: message length {} does not fit the {} bytes left",
                                    h.nlmsg_len, buf.size()));
    }
    out.push_back(
        {h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq, buf.subspan(sizeof h, h.nlmsg_len - sizeof h)});
    // The last message may lack its padding: with 18 bytes left and a length of 18, Align gives
    // 20, and the minimum keeps the step inside the buffer.
    buf = buf.subspan(std::min<std::size_t>(Align(h.nlmsg_len), buf.size()));
  }
  if (!buf.empty()) return core::Fail("netlink: trailing bytes after the last message");
  return out;
}

core::Result<std::vector<Attr>> ParseAttrs(std::span<const std::uint8_t> payload,
                                           std::size_t skip) {
  if (payload.size() < skip) return core::Fail("netlink: attributes start past the message end");
  auto rest = payload.subspan(std::min(Align(skip), payload.size()));
  std::vector<Attr> out;
  // Fewer than four bytes left over are ignored here, whereas SplitMessages fails on a remainder.
  while (rest.size() >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, rest.data(), sizeof a);
    if (a.rta_len < sizeof a || a.rta_len > rest.size()) {
      return core::Fail(fmt::format("netlink: attribute length {} does not fit the {} bytes left",
                                    a.rta_len, rest.size()));
    }
    out.push_back({static_cast<std::uint16_t>(a.rta_type & NLA_TYPE_MASK),
                   rest.subspan(sizeof a, a.rta_len - sizeof a)});
    rest = rest.subspan(std::min<std::size_t>(Align(a.rta_len), rest.size()));
  }
  return out;
}

core::Result<int> ErrorCode(const Message& m) {
  if (m.type != NLMSG_ERROR) return core::Fail("netlink: not an error message");
  auto e = ReadFixed<nlmsgerr>(m.payload, "error");
  if (!e) return std::unexpected(e.error());
  // The kernel sends the errno negated: -17 for EEXIST comes out as 17.
  return -e->error;
}

core::Result<LinkInfo> ParseLink(const Message& m) {
  auto ifi = ReadFixed<ifinfomsg>(m.payload, "link");
  if (!ifi) return std::unexpected(ifi.error());
  auto attrs = ParseAttrs(m.payload, sizeof(ifinfomsg));
  if (!attrs) return std::unexpected(attrs.error());
  LinkInfo out;
  out.index = ifi->ifi_index;
  out.flags = ifi->ifi_flags;
  for (const Attr& a : *attrs) {
    if (a.type == IFLA_IFNAME) {
      const auto* p = reinterpret_cast<const char*>(a.data.data());
      // strnlen stops at the end of the attribute if the name has no terminating zero.
      out.name.assign(p, strnlen(p, a.data.size()));
    } else if (a.type == IFLA_MTU) {
      out.mtu = U32(a.data);
    }
  }
  return out;
}

core::Result<AddrInfo> ParseAddr(const Message& m) {
  auto ifa = ReadFixed<ifaddrmsg>(m.payload, "address");
  if (!ifa) return std::unexpected(ifa.error());
  auto attrs = ParseAttrs(m.payload, sizeof(ifaddrmsg));
  if (!attrs) return std::unexpected(attrs.error());
  AddrInfo out;
  out.index = static_cast<int>(ifa->ifa_index);
  // Both are collected before choosing, so the order of the attributes does not matter.
  std::optional<core::IPAddr> local, address;
  for (const Attr& a : *attrs) {
    if (a.type == IFA_LOCAL) local = AddrFrom(ifa->ifa_family, a.data);
    if (a.type == IFA_ADDRESS) address = AddrFrom(ifa->ifa_family, a.data);
  }
  // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own.
  if (!local) local = address;
  if (!local) return core::Fail("netlink: address message without an address");
  out.local = {*local, ifa->ifa_prefixlen};
  return out;
}

core::Result<NeighInfo> ParseNeigh(const Message& m) {
  auto nd = ReadFixed<ndmsg>(m.payload, "neighbour");
  if (!nd) return std::unexpected(nd.error());
  auto attrs = ParseAttrs(m.payload, sizeof(ndmsg));
  if (!attrs) return std::unexpected(attrs.error());
  NeighInfo out;
  out.index = nd->ndm_ifindex;
  out.state = nd->ndm_state;
  for (const Attr& a : *attrs) {
    if (a.type == NDA_DST) out.dst = AddrFrom(nd->ndm_family, a.data);
    if (a.type == NDA_LLADDR) out.lladdr.assign(a.data.begin(), a.data.end());
  }
  return out;
}

core::Result<RouteInfo> ParseRoute(const Message& m) {
  auto rt = ReadFixed<rtmsg>(m.payload, "route");
  if (!rt) return std::unexpected(rt.error());
  // The family decides how long each address must be, so it is checked before the attributes are
  // read.
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) {
    return core::Fail(fmt::format("netlink: route of unknown family {}", rt->rtm_family));
  }
  auto attrs = ParseAttrs(m.payload, sizeof(rtmsg));
  if (!attrs) return std::unexpected(attrs.error());
  RouteInfo out;
  out.family = rt->rtm_family;
  // This header field has only 8 bits. A table such as 1000 does not fit and comes in RTA_TABLE,
  // which replaces the value below.
  out.table = rt->rtm_table;
  out.type = rt->rtm_type;
  out.protocol = rt->rtm_protocol;
  // A default route comes without RTA_DST, so the destination starts as the zero address and keeps
  // the header's prefix length of 0.
  const core::IPAddr any = out.family == AF_INET ? core::IPAddr::V4({0, 0, 0, 0}) : core::IPAddr();
  out.dst = {any, rt->rtm_dst_len};
  for (const Attr& a : *attrs) {
    switch (a.type) {
      case RTA_DST:
        if (auto d = AddrFrom(out.family, a.data)) out.dst.addr = *d;
        break;
      case RTA_GATEWAY:
        out.gateway = AddrFrom(out.family, a.data);
        break;
      case RTA_OIF:
        out.oif = static_cast<int>(U32(a.data));
        break;
      case RTA_PRIORITY:
        out.priority = U32(a.data);
        break;
      case RTA_TABLE:
        out.table = U32(a.data);
        break;
      default:
        break;
    }
  }
  return out;
}

std::vector<std::uint8_t> BuildRouteRequest(std::uint16_t type, std::uint16_t flags,
                                            const RouteSpec& route, std::uint32_t seq) {
  // The family comes from `dst` alone, so `via` must be of the same family: its bytes are added in
  // its own length.
  const bool v4 = route.dst.addr.Is4();
  MessageBuilder b(type, flags);
  rtmsg rt{};
  rt.rtm_family = v4 ? AF_INET : AF_INET6;
  rt.rtm_dst_len = static_cast<unsigned char>(route.dst.prefix);
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = kRouteProtocol;
  // Without a gateway the destination is reached directly on the link, which the narrower scope
  // states.
  rt.rtm_scope = route.via ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  b.AddFixed(rt);
  b.AddAttrAddr(RTA_DST, route.dst.addr);
  if (route.via) b.AddAttrAddr(RTA_GATEWAY, *route.via);
  // Interface indexes start at 1, so 0 stands for "none given" and the attribute is left out.
  if (route.oif != 0) b.AddAttrU32(RTA_OIF, static_cast<std::uint32_t>(route.oif));
  if (route.priority != 0) b.AddAttrU32(RTA_PRIORITY, route.priority);
  return b.Finish(seq);
}

std::vector<std::uint8_t> BuildAddrRequest(std::uint16_t type, std::uint16_t flags, int index,
                                           const core::IPNet& local, std::uint32_t seq) {
  MessageBuilder b(type, flags);
  ifaddrmsg ifa{};
  ifa.ifa_family = local.addr.Is4() ? AF_INET : AF_INET6;
  ifa.ifa_prefixlen = static_cast<unsigned char>(local.prefix);
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = static_cast<std::uint32_t>(index);
  b.AddFixed(ifa);
  b.AddAttrAddr(IFA_LOCAL, local.addr);
  // The same address in both attributes means that there is no separate peer.
  b.AddAttrAddr(IFA_ADDRESS, local.addr);
  return b.Finish(seq);
}

// Interface and metric are left out, so routes that differ only in those give the same text.
std::string RouteText(const RouteSpec& r) {
  std::string out = r.dst.ToString();
  if (r.via) out += " via " + r.via->ToString();
  return out;
}

}  // namespace hushway::platform::nl
