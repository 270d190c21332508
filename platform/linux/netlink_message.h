// rtnetlink messages as bytes: a builder for the requests the router sends (links, addresses,
// routes) and parsers for the kernel's answers. Nothing here touches a socket, so tests feed
// hand-built messages. Only the attributes this layer uses are understood; others are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip.h"

namespace hushway::platform::nl {

// Appends one netlink message: header, a fixed family header, then attributes, each padded to
// four bytes. Finish fills in the total length and the sequence number.
class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, std::uint16_t flags);

  void AddBytes(std::span<const std::uint8_t> fixed);  // the family header (ifinfomsg, ...)
  template <typename T>
  void AddFixed(const T& fixed) {
    AddBytes({reinterpret_cast<const std::uint8_t*>(&fixed), sizeof fixed});
  }
  void AddAttr(std::uint16_t type, std::span<const std::uint8_t> data);
  void AddAttrU8(std::uint16_t type, std::uint8_t value);
  void AddAttrU32(std::uint16_t type, std::uint32_t value);
  void AddAttrString(std::uint16_t type, std::string_view text);  // zero-terminated
  // The address in its family's length: 4 bytes for IPv4, 16 for IPv6.
  void AddAttrAddr(std::uint16_t type, const core::IPAddr& addr);
  // A nested attribute: those added until EndNested(the returned mark) go inside it.
  std::size_t BeginNested(std::uint16_t type);
  void EndNested(std::size_t mark);

  std::vector<std::uint8_t> Finish(std::uint32_t seq);

 private:
  std::vector<std::uint8_t> buf_;
};

struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> payload;  // after the netlink header; borrows the input
};

struct Attr {
  std::uint16_t type = 0;  // without the nested/byte-order flag bits
  std::span<const std::uint8_t> data;
};

// Splits a datagram into messages; fails on a length that runs past the end.
core::Result<std::vector<Message>> SplitMessages(std::span<const std::uint8_t> buf);
// The attributes after `skip` bytes of family header.
core::Result<std::vector<Attr>> ParseAttrs(std::span<const std::uint8_t> payload, std::size_t skip);

// For an NLMSG_ERROR message: the positive errno it carries, 0 for an acknowledgement.
core::Result<int> ErrorCode(const Message& m);

struct LinkInfo {
  int index = 0;
  std::string name;
  std::uint32_t mtu = 0;
  std::uint32_t flags = 0;  // IFF_*
};

struct AddrInfo {
  int index = 0;
  core::IPNet local;  // the address itself (not masked) with its prefix length
};

struct RouteInfo {
  std::uint8_t family = 0;  // AF_INET / AF_INET6
  core::IPNet dst;          // 0.0.0.0/0 or ::/0 when the kernel sends no destination
  std::optional<core::IPAddr> gateway;
  int oif = 0;
  std::uint32_t priority = 0;  // the metric
  std::uint32_t table = 0;
  std::uint8_t type = 0;      // RTN_*
  std::uint8_t protocol = 0;  // RTPROT_*
};

// One entry of the neighbour table (ARP for IPv4, neighbour discovery for IPv6).
struct NeighInfo {
  int index = 0;                     // the link
  std::optional<core::IPAddr> dst;   // the neighbour's address
  std::vector<std::uint8_t> lladdr;  // its link-layer address; empty when not resolved
  std::uint16_t state = 0;           // NUD_*
};

core::Result<LinkInfo> ParseLink(const Message& m);
core::Result<NeighInfo> ParseNeigh(const Message& m);
core::Result<AddrInfo> ParseAddr(const Message& m);
core::Result<RouteInfo> ParseRoute(const Message& m);

// What a route request carries. The family follows `dst`.
struct RouteSpec {
  core::IPNet dst;
  std::optional<core::IPAddr> via;
  int oif = 0;
  std::uint32_t priority = 0;  // 0: none given
  bool operator==(const RouteSpec&) const = default;
};

// RTM_NEWROUTE / RTM_DELROUTE in the main table, marked with our routing protocol number.
std::vector<std::uint8_t> BuildRouteRequest(std::uint16_t type, std::uint16_t flags,
                                            const RouteSpec& route, std::uint32_t seq);
// RTM_NEWADDR / RTM_DELADDR of `local` on interface `index`.
std::vector<std::uint8_t> BuildAddrRequest(std::uint16_t type, std::uint16_t flags, int index,
                                           const core::IPNet& local, std::uint32_t seq);

// The routing protocol number our routes carry, so they can be told apart from others.
inline constexpr std::uint8_t kRouteProtocol = 72;

// "0.0.0.0/1", "10.1.0.0/16", "2001:db8::1/128".
std::string RouteText(const RouteSpec& r);

}  // namespace hushway::platform::nl
