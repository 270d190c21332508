#include "platform/windows/filter_set.h"

namespace hushway::platform::windows::wfp {
namespace {

constexpr std::uint8_t kUdp = 17, kTcp = 6, kIcmpV6 = 58;
constexpr std::uint32_t kIsLoopback = 1;  // FWP_CONDITION_FLAG_IS_LOOPBACK

// Weights within the sublayer.
constexpr std::uint8_t kHardPermit = 15, kDenyDNS = 14, kLoopback = 13, kBaseline = 12,
                       kBlockAll = 0;

constexpr Layer kAllLayers[] = {Layer::kConnectV4, Layer::kRecvAcceptV4, Layer::kConnectV6,
                                Layer::kRecvAcceptV6};

std::uint32_t V4(const core::IPAddr& a) {
  const auto b = a.V4Bytes();
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint32_t V4(const char* text) { return V4(*core::IPAddr::Parse(text)); }

ByteArray16 V6(const char* text) { return {core::IPAddr::Parse(text)->Bytes16()}; }

V6AddrMask V6Net(const char* addr, std::uint8_t prefix) {
  return {core::IPAddr::Parse(addr)->Bytes16(), prefix};
}

Condition Eq(Field f, Value v) { return {f, Match::kEqual, std::move(v)}; }

// The name for each of the four layers, in their order.
struct FourNames {
  const char* connectV4;
  const char* recvAcceptV4;
  const char* connectV6;
  const char* recvAcceptV6;
  const char* For(Layer l) const {
    switch (l) {
      case Layer::kConnectV4:
        return connectV4;
      case Layer::kRecvAcceptV4:
        return recvAcceptV4;
      case Layer::kConnectV6:
        return connectV6;
      case Layer::kRecvAcceptV6:
        break;
    }
    return recvAcceptV6;
  }
};

class Builder {
 public:
  void Add(std::string name, Layer layer, std::uint8_t weight, std::vector<Condition> conditions,
           Action action, bool clearActionRight = false) {
    out.push_back(
        {std::move(name), layer, weight, std::move(conditions), action, clearActionRight});
  }
  void AddFour(const FourNames& names, std::uint8_t weight,
               const std::vector<Condition>& conditions, Action action,
               bool clearActionRight = false) {
    for (Layer l : kAllLayers) Add(names.For(l), l, weight, conditions, action, clearActionRight);
  }
  std::vector<Filter> out;
};

// All traffic of this executable under its own identity: the gateway connection and the
// QUIC socket.
void permitOwnTraffic(Builder& b, const FilterSetInput& in) {
  b.AddFour({"Permit unrestricted outbound traffic for Hushway (IPv4)",
             "Permit unrestricted inbound traffic for Hushway (IPv4)",
             "Permit unrestricted outbound traffic for Hushway (IPv6)",
             "Permit unrestricted inbound traffic for Hushway (IPv6)"},
            kHardPermit,
            {Eq(Field::kAppId, ByteBlob{in.appId}),
             Eq(Field::kUserId, SecurityDescriptor{in.identityDescriptor})},
            Action::kPermit, /*clearActionRight=*/true);
}

void permitTunInterface(Builder& b, const FilterSetInput& in) {
  b.AddFour({"Permit outbound IPv4 traffic on TUN", "Permit inbound IPv4 traffic on TUN",
             "Permit outbound IPv6 traffic on TUN", "Permit inbound IPv6 traffic on TUN"},
            kHardPermit, {Eq(Field::kLocalInterface, in.tunnelLuid)}, Action::kPermit);
}

void blockDNS(Builder& b, const FilterSetInput& in) {
  const std::vector<Condition> dns = {Eq(Field::kRemotePort, std::uint16_t{53}),
                                      Eq(Field::kProtocol, kUdp), Eq(Field::kProtocol, kTcp)};
  b.AddFour({"Block DNS outbound (IPv4)", "Block DNS inbound (IPv4)", "Block DNS outbound (IPv6)",
             "Block DNS inbound (IPv6)"},
            kDenyDNS, dns, Action::kBlock);
  // Only through the tunnel adapter: a resolver whose address lies on a local link would
  // otherwise be asked in the clear (the router gives each resolver a host route into the
  // tunnel).
  std::vector<Condition> allow4 = dns, allow6 = dns;
  for (auto* allow : {&allow4, &allow6}) allow->push_back(Eq(Field::kLocalInterface, in.tunnelLuid));
  const std::size_t withoutAddresses = allow4.size();
  for (const core::IPAddr& r : in.resolvers) {
    if (r.Is4()) {
      allow4.push_back(Eq(Field::kRemoteAddress, V4(r)));
    } else {
      allow6.push_back(Eq(Field::kRemoteAddress, ByteArray16{r.Bytes16()}));
    }
  }
  if (allow4.size() > withoutAddresses) {
    b.Add("Allow DNS outbound (IPv4)", Layer::kConnectV4, kHardPermit, allow4, Action::kPermit);
    b.Add("Allow DNS inbound (IPv4)", Layer::kRecvAcceptV4, kHardPermit, allow4, Action::kPermit);
  }
  if (allow6.size() > withoutAddresses) {
    b.Add("Allow DNS outbound (IPv6)", Layer::kConnectV6, kHardPermit, allow6, Action::kPermit);
    b.Add("Allow DNS inbound (IPv6)", Layer::kRecvAcceptV6, kHardPermit, allow6, Action::kPermit);
  }
}

void permitLoopback(Builder& b) {
  b.AddFour({"Permit outbound on loopback (IPv4)", "Permit inbound on loopback (IPv4)",
             "Permit outbound on loopback (IPv6)", "Permit inbound on loopback (IPv6)"},
            kLoopback, {{Field::kFlags, Match::kFlagsAllSet, kIsLoopback}}, Action::kPermit);
}

void permitLAN(Builder& b) {
  std::vector<Condition> v4;
  for (const auto& [addr, mask] : {std::pair{"10.0.0.0", "255.0.0.0"},
                                   {"172.16.0.0", "255.240.0.0"},
                                   {"192.168.0.0", "255.255.0.0"},
                                   {"169.254.0.0", "255.255.0.0"},
                                   {"224.0.0.0", "240.0.0.0"},
                                   {"255.255.255.255", "255.255.255.255"}}) {
    v4.push_back(Eq(Field::kRemoteAddress, V4AddrMask{V4(addr), V4(mask)}));
  }
  const std::vector<Condition> v6 = {Eq(Field::kRemoteAddress, V6Net("fe80::", 10)),
                                     Eq(Field::kRemoteAddress, V6Net("fc00::", 7)),
                                     Eq(Field::kRemoteAddress, V6Net("ff00::", 8))};
  b.Add("Permit outbound to local network (IPv4)", Layer::kConnectV4, kBaseline, v4,
        Action::kPermit);
  b.Add("Permit inbound from local network (IPv4)", Layer::kRecvAcceptV4, kBaseline, v4,
        Action::kPermit);
  b.Add("Permit outbound to local network (IPv6)", Layer::kConnectV6, kBaseline, v6,
        Action::kPermit);
  b.Add("Permit inbound from local network (IPv6)", Layer::kRecvAcceptV6, kBaseline, v6,
        Action::kPermit);
}

void permitDHCPIPv4(Builder& b) {
  b.Add(
      "Permit outbound DHCP request (IPv4)", Layer::kConnectV4, kBaseline,
      {Eq(Field::kProtocol, kUdp), Eq(Field::kLocalPort, std::uint16_t{68}),
       Eq(Field::kRemotePort, std::uint16_t{67}), Eq(Field::kRemoteAddress, V4("255.255.255.255"))},
      Action::kPermit);
  b.Add("Permit inbound DHCP response (IPv4)", Layer::kRecvAcceptV4, kBaseline,
        {Eq(Field::kProtocol, kUdp), Eq(Field::kLocalPort, std::uint16_t{68}),
         Eq(Field::kRemotePort, std::uint16_t{67})},
        Action::kPermit);
}

void permitDHCPIPv6(Builder& b) {
  b.Add("Permit outbound DHCP request (IPv6)", Layer::kConnectV6, kBaseline,
        {Eq(Field::kProtocol, kUdp), Eq(Field::kRemoteAddress, V6("ff02::1:2")),
         Eq(Field::kRemoteAddress, V6("ff05::1:3")), Eq(Field::kRemotePort, std::uint16_t{547}),
         Eq(Field::kLocalAddress, V6Net("fe80::", 10)), Eq(Field::kLocalPort, std::uint16_t{546})},
        Action::kPermit);
  b.Add("Permit inbound DHCP response (IPv6)", Layer::kRecvAcceptV6, kBaseline,
        {Eq(Field::kProtocol, kUdp), Eq(Field::kRemoteAddress, V6Net("fe80::", 10)),
         Eq(Field::kRemotePort, std::uint16_t{547}), Eq(Field::kLocalAddress, V6Net("fe80::", 10)),
         Eq(Field::kLocalPort, std::uint16_t{546})},
        Action::kPermit);
}

// Router solicitation and advertisement, neighbour solicitation and advertisement, redirect.
void permitNdp(Builder& b) {
  const auto icmp = [](std::uint16_t type) {
    return std::vector<Condition>{Eq(Field::kProtocol, kIcmpV6), Eq(Field::kIcmpType, type),
                                  Eq(Field::kIcmpCode, std::uint16_t{0})};
  };
  const auto with = [](std::vector<Condition> c, Condition extra) {
    c.push_back(std::move(extra));
    return c;
  };
  struct Definition {
    const char* name;
    std::vector<Condition> conditions;
    Layer layer;
  };
  const std::vector<Definition> ndp = {
      {"Permit NDP type 133", with(icmp(133), Eq(Field::kRemoteAddress, V6("ff02::2"))),
       Layer::kConnectV6},
      {"Permit NDP type 134", with(icmp(134), Eq(Field::kRemoteAddress, V6Net("fe80::", 10))),
       Layer::kRecvAcceptV6},
      {"Permit NDP type 135", icmp(135), Layer::kConnectV6},
      {"Permit NDP type 135", icmp(135), Layer::kRecvAcceptV6},
      {"Permit NDP type 136", icmp(136), Layer::kConnectV6},
      {"Permit NDP type 136", icmp(136), Layer::kRecvAcceptV6},
      {"Permit NDP type 137", with(icmp(137), Eq(Field::kRemoteAddress, V6Net("fe80::", 10))),
       Layer::kRecvAcceptV6},
  };
  for (const Definition& d : ndp) b.Add(d.name, d.layer, kBaseline, d.conditions, Action::kPermit);
}

void blockAll(Builder& b) {
  b.AddFour({"Block all outbound (IPv4)", "Block all inbound (IPv4)", "Block all outbound (IPv6)",
             "Block all inbound (IPv6)"},
            kBlockAll, {}, Action::kBlock);
}

}  // namespace

std::vector<Filter> BuildFilterSet(const FilterSetInput& in) {
  Builder b;
  permitOwnTraffic(b, in);
  permitTunInterface(b, in);
  blockDNS(b, in);
  permitLoopback(b);
  if (in.allowLAN) permitLAN(b);
  permitDHCPIPv4(b);
  permitDHCPIPv6(b);
  permitNdp(b);
  blockAll(b);
  return std::move(b.out);
}

}  // namespace hushway::platform::windows::wfp
