#include "platform/linux/rtnetlink.h"

#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace hushway::platform {
namespace {

// A kernel that does not answer within this time is treated as failed, not waited for.
constexpr int kReplyTimeoutSec = 5;

core::Error Sys(std::string_view what, int err) {
  return core::Error::Wrap(fmt::format("{}: ", what), core::SystemError(err));
}

// Sets the sequence number and adds request flags to a finished message.
void Stamp(std::vector<std::uint8_t>& msg, std::uint32_t seq, std::uint16_t flags) {
  nlmsghdr h;
  // Copied out and back because the vector holds plain bytes, not an nlmsghdr object. The message
  // must already contain a full header. Flags are ORed in, so the builder's NLM_F_REQUEST stays
  // set.
  std::memcpy(&h, msg.data(), sizeof h);
  h.nlmsg_seq = seq;
  h.nlmsg_flags |= flags;
  std::memcpy(msg.data(), &h, sizeof h);
}

// A dump request of `type` for one address family; `Fixed` is its family header.
template <typename Fixed>
std::vector<std::uint8_t> FamilyRequest(std::uint16_t type, unsigned char Fixed::*family_field,
                                        int family) {
  nl::MessageBuilder b(type, NLM_F_REQUEST);
  Fixed fixed{};
  fixed.*family_field = static_cast<unsigned char>(family);
  b.AddFixed(fixed);
  return b.Finish(0);
}

// A request of `type` about the link `index`; `up` brings the link up as well.
nl::MessageBuilder LinkRequest(std::uint16_t type, int index, bool up = false) {
  nl::MessageBuilder b(type, NLM_F_REQUEST);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  // The change mask names the one flag being set, so the kernel leaves the link's other flags as
  // they are.
  if (up) ifi.ifi_flags = ifi.ifi_change = IFF_UP;
  b.AddFixed(ifi);
  return b;
}

// The replies of `type` among a dump's, each parsed on its own; others and those that do not
// parse are skipped.
template <typename T, typename Parse>
std::vector<T> ParseEach(const std::vector<std::vector<std::uint8_t>>& replies, std::uint16_t type,
                         Parse parse) {
  std::vector<T> out;
  for (const auto& bytes : replies) {
    auto split = nl::SplitMessages(bytes);
    // Dump stores one message per entry, so anything but exactly one here means bytes that cannot
    // be read as a message.
    if (!split || split->size() != 1 || (*split)[0].type != type) continue;
    if (auto v = parse((*split)[0])) out.push_back(*v);
  }
  return out;
}

}  // namespace

core::Result<Rtnl> Rtnl::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(Sys("open route netlink socket", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // The limit applies to each recv, not to the whole exchange: a reply that does not end the wait
  // starts the five seconds again. When it runs out, recv fails with EAGAIN and Receive reports
  // that as an error.
  timeval tv{kReplyTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Asks for extended error details. The result is not checked, since the plain errno in an
  // acknowledgement comes either way.
  const int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  // The port id in the address is left at zero, so the kernel picks a free one and several sockets
  // can be open in one process.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(Sys("bind route netlink socket", err));
  }
  return Rtnl(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Rtnl::Rtnl(Rtnl&& other) noexcept : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_) {}

Rtnl::~Rtnl() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::vector<std::uint8_t>> Rtnl::Receive() {
  std::vector<std::uint8_t> buf(32768);
  while (true) {
    // With MSG_TRUNC recv returns the datagram's real length even when it did not fit. A reply of
    // 40000 bytes gives 40000, more than the 32768 of the buffer, and fails below instead of being
    // parsed with its end cut off.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Sys("receive from route netlink", errno));
    if (static_cast<std::size_t>(n) > buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return core::Fail("route netlink: reply larger than the receive buffer");
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

core::Status Rtnl::Exchange(const std::vector<std::uint8_t>& msg, std::uint32_t seq,
                            const OnReply& on_reply) {
  if (::send(fd_, msg.data(), msg.size(), 0) < 0) {
    return std::unexpected(Sys("send to route netlink", errno));
  }
  while (true) {
    auto buf = Receive();
    if (!buf) return std::unexpected(buf.error());
    auto msgs = nl::SplitMessages(*buf);
    if (!msgs) return std::unexpected(msgs.error());
    // One datagram may hold many messages, and a dump spans many datagrams. Payloads point into
    // buf, which is gone on the next round, so a callback must copy what it wants to keep.
    for (const nl::Message& m : *msgs) {
      if (m.seq != seq) continue;
      if (auto outcome = on_reply(m)) return *outcome;
    }
  }
}

core::Status Rtnl::Request(std::vector<std::uint8_t> msg, int* code_out) {
  const std::uint32_t seq = ++seq_;
  Stamp(msg, seq, NLM_F_ACK);
  return Exchange(msg, seq, [&](const nl::Message& m) -> std::optional<core::Status> {
    // With NLM_F_ACK the kernel confirms success as well, as an NLMSG_ERROR with code 0, so both
    // outcomes end the wait here. The caller's code is written only once an acknowledgement has
    // been read and keeps its old value when sending or receiving fails.
    if (m.type != NLMSG_ERROR) return std::nullopt;
    auto code = nl::ErrorCode(m);
    if (!code) return std::unexpected(code.error());
    if (code_out) *code_out = *code;
    if (*code == 0) return core::Status{};
    return std::unexpected(core::SystemError(*code));
  });
}

core::Result<std::vector<std::vector<std::uint8_t>>> Rtnl::Dump(std::vector<std::uint8_t> msg) {
  const std::uint32_t seq = ++seq_;
  Stamp(msg, seq, NLM_F_DUMP);
  std::vector<std::vector<std::uint8_t>> out;
  auto done = Exchange(msg, seq, [&](const nl::Message& m) -> std::optional<core::Status> {
    if (m.type == NLMSG_DONE) return core::Status{};
    // An error ends the dump, and the messages gathered so far are dropped with it.
    if (m.type == NLMSG_ERROR) {
      auto code = nl::ErrorCode(m);
      if (!code) return std::unexpected(code.error());
      return std::unexpected(core::SystemError(*code));
    }
    // Keep each message whole (header included) so callers can parse it on its own.
    const auto* start = m.payload.data() - sizeof(nlmsghdr);
    // The payload follows the 16-byte header directly: for 44 bytes of payload, the copy starts 16
    // bytes before them and is 60 bytes long.
    out.emplace_back(start, m.payload.data() + m.payload.size());
    return std::nullopt;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

core::Result<std::optional<nl::LinkInfo>> Rtnl::LinkByName(const std::string& name) {
  nl::MessageBuilder b(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  b.AddFixed(ifi);
  b.AddAttrString(IFLA_IFNAME, name);
  const std::uint32_t seq = ++seq_;
  std::optional<nl::LinkInfo> found;
  const auto msg = b.Finish(seq);
  auto done = Exchange(msg, seq, [&](const nl::Message& m) -> std::optional<core::Status> {
    if (m.type == NLMSG_ERROR) {
      auto code = nl::ErrorCode(m);
      if (!code) return std::unexpected(code.error());
      // No such link is an answer, not a failure: the result is a success holding an empty
      // optional, which callers can tell from a lookup that went wrong.
      if (*code == ENODEV) return core::Status{};
      return std::unexpected(Sys(fmt::format("look up link {}", name), *code));
    }
    if (m.type != RTM_NEWLINK) return std::nullopt;
    auto link = nl::ParseLink(m);
    if (!link) return std::unexpected(link.error());
    found = *link;
    return core::Status{};
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

core::Status Rtnl::DeleteLink(int index) {
  return Request(LinkRequest(RTM_DELLINK, index).Finish(0));
}

core::Status Rtnl::SetLinkUp(int index, std::uint32_t mtu) {
  nl::MessageBuilder b = LinkRequest(RTM_NEWLINK, index, /*up=*/true);
  b.AddAttrU32(IFLA_MTU, mtu);
  return Request(b.Finish(0));
}

core::Status Rtnl::DisableIpv6LinkLocal(int index) {
  nl::MessageBuilder b = LinkRequest(RTM_NEWLINK, index);
  const std::size_t spec = b.BeginNested(IFLA_AF_SPEC);
  const std::size_t inet6 = b.BeginNested(AF_INET6);
  // The mode sits two levels deep, per address family inside IFLA_AF_SPEC. The inner nest is
  // closed first, because the outer one's length has to cover it.
  b.AddAttrU8(IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
  b.EndNested(inet6);
  b.EndNested(spec);
  return Request(b.Finish(0));
}

core::Status Rtnl::AddAddress(int index, const core::IPNet& local) {
  // Create together with replace means that adding an address the link already has updates it
  // instead of failing with EEXIST.
  return Request(nl::BuildAddrRequest(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE,
                                      index, local, 0));
}

core::Status Rtnl::DeleteAddress(int index, const core::IPNet& local) {
  return Request(nl::BuildAddrRequest(RTM_DELADDR, NLM_F_REQUEST, index, local, 0));
}

core::Result<std::vector<nl::AddrInfo>> Rtnl::Addresses(int family) {
  auto replies = Dump(FamilyRequest(RTM_GETADDR, &ifaddrmsg::ifa_family, family));
  if (!replies) return std::unexpected(replies.error());
  // The kernel answers a GET dump with messages of the matching NEW type, hence RTM_NEWADDR here.
  return ParseEach<nl::AddrInfo>(*replies, RTM_NEWADDR, nl::ParseAddr);
}

core::Status Rtnl::AddRoute(const nl::RouteSpec& route, bool* existed) {
  int code = 0;
  auto st = Request(
      nl::BuildRouteRequest(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, route, 0),
      &code);
  // NLM_F_EXCL makes the kernel refuse a route that is there already. The status is still an error
  // then, and this flag lets the caller tell it from others. If no acknowledgement came, code is
  // still 0 and the flag becomes false.
  if (existed) *existed = code == EEXIST;
  return st;
}

core::Status Rtnl::DeleteRoute(const nl::RouteSpec& route) {
  return Request(nl::BuildRouteRequest(RTM_DELROUTE, NLM_F_REQUEST, route, 0));
}

core::Result<std::vector<nl::RouteInfo>> Rtnl::Routes(int family) {
  auto replies = Dump(FamilyRequest(RTM_GETROUTE, &rtmsg::rtm_family, family));
  if (!replies) return std::unexpected(replies.error());
  auto routes = ParseEach<nl::RouteInfo>(*replies, RTM_NEWROUTE, nl::ParseRoute);
  // The dump covers other tables too, such as the local one, so they are filtered out here.
  std::erase_if(routes, [](const nl::RouteInfo& r) { return r.table != RT_TABLE_MAIN; });
  return routes;
}

core::Result<std::vector<nl::NeighInfo>> Rtnl::Neighbours(int family) {
  auto replies = Dump(FamilyRequest(RTM_GETNEIGH, &ndmsg::ndm_family, family));
  if (!replies) return std::unexpected(replies.error());
  return ParseEach<nl::NeighInfo>(*replies, RTM_NEWNEIGH, nl::ParseNeigh);
}

std::optional<nl::RouteInfo> LowestMetricDefault(const std::vector<nl::RouteInfo>& routes,
                                                 int family, int exclude_oif) {
  std::optional<nl::RouteInfo> best;
  for (const nl::RouteInfo& r : routes) {
    // A prefix length of 0 is what makes a route a default route; blackhole and unreachable ones
    // are dropped by the type check.
    if (r.family != family || r.dst.prefix != 0 || r.type != RTN_UNICAST) continue;
    if (r.table != RT_TABLE_MAIN || (exclude_oif != 0 && r.oif == exclude_oif)) continue;
    if (!r.gateway && r.oif == 0) continue;  // multipath or unusable
    // A lower number is preferred. With metrics 50 on link 3 and 100 on link 2, excluding link 3
    // gives the route with 100; an exclude_oif of 0 excludes nothing and gives the one with 50.
    if (!best || r.priority < best->priority) best = r;
  }
  return best;
}

}  // namespace hushway::platform
