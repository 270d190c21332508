#include "platform/windows/filter_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

namespace hushway::platform::windows::wfp {
namespace {

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

std::string Hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

const char* FieldName(Field f) {
  switch (f) {
    case Field::kAppId:
      return "ALE_APP_ID";
    case Field::kUserId:
      return "ALE_USER_ID";
    case Field::kLocalInterface:
      return "IP_LOCAL_INTERFACE";
    case Field::kProtocol:
      return "IP_PROTOCOL";
    case Field::kLocalPort:
      return "IP_LOCAL_PORT";
    case Field::kRemotePort:
      return "IP_REMOTE_PORT";
    case Field::kLocalAddress:
      return "IP_LOCAL_ADDRESS";
    case Field::kRemoteAddress:
      return "IP_REMOTE_ADDRESS";
    case Field::kFlags:
      return "FLAGS";
    case Field::kIcmpType:
      return "ICMP_TYPE";
    case Field::kIcmpCode:
      return "ICMP_CODE";
  }
  return "?";
}

const char* LayerName(Layer l) {
  switch (l) {
    case Layer::kConnectV4:
      return "CONNECT_V4";
    case Layer::kRecvAcceptV4:
      return "RECV_ACCEPT_V4";
    case Layer::kConnectV6:
      return "CONNECT_V6";
    case Layer::kRecvAcceptV6:
      return "RECV_ACCEPT_V6";
  }
  return "?";
}

// Each value with its WFP type: uint8:17, uint32:0x0a080001 (first octet in the most
// significant byte), bytes16:<16 bytes in network order>, v6mask:<16 bytes>/<prefix length>.
std::string ValueText(const Value& v) {
  struct {
    std::string operator()(std::uint8_t x) { return fmt::format("uint8:{}", x); }
    std::string operator()(std::uint16_t x) { return fmt::format("uint16:{}", x); }
    std::string operator()(std::uint32_t x) { return fmt::format("uint32:{:#010x}", x); }
    std::string operator()(std::uint64_t x) { return fmt::format("uint64:{:#x}", x); }
    std::string operator()(const V4AddrMask& m) {
      return fmt::format("v4mask:{:#010x}/{:#010x}", m.addr, m.mask);
    }
    std::string operator()(const V6AddrMask& m) {
      return fmt::format("v6mask:{}/{}", Hex(m.addr), m.prefixLength);
    }
    std::string operator()(const ByteArray16& a) { return "bytes16:" + Hex(a.bytes); }
    std::string operator()(const ByteBlob& b) { return "blob:" + Hex(b.bytes); }
    std::string operator()(const SecurityDescriptor& sd) { return "sd:" + Hex(sd.bytes); }
  } visit;
  return std::visit(visit, v);
}

// "<name> | <layer> | <weight> | <action>[ hard] | <field> = <value> ; ..."
std::string Row(const Filter& f) {
  std::string conds;
  for (const Condition& c : f.conditions) {
    if (!conds.empty()) conds += " ; ";
    conds += fmt::format("{} {} {}", FieldName(c.field), c.match == Match::kEqual ? "=" : "all-set",
                         ValueText(c.value));
  }
  return fmt::format("{} | {} | {} | {}{} | {}", f.name, LayerName(f.layer), f.weight,
                     f.action == Action::kPermit ? "permit" : "block",
                     f.clearActionRight ? " hard" : "", conds);
}

std::vector<std::string> Rows(const FilterSetInput& in) {
  std::vector<std::string> out;
  for (const Filter& f : BuildFilterSet(in)) out.push_back(Row(f));
  return out;
}

const std::string kOwn = "ALE_APP_ID = blob:0102 ; ALE_USER_ID = sd:0a0b";
const std::string kTun = "IP_LOCAL_INTERFACE = uint64:0x8000001234";
const std::string kDNS =
    "IP_REMOTE_PORT = uint16:53 ; IP_PROTOCOL = uint8:17 ; IP_PROTOCOL = uint8:6";
// The DNS permits hold only on the tunnel adapter.
const std::string kDNSOnTun = kDNS + " ; " + kTun;
const std::string kLoop = "FLAGS all-set uint32:0x00000001";
const std::string kLAN4 =
    "IP_REMOTE_ADDRESS = v4mask:0x0a000000/0xff000000 ; "
    "IP_REMOTE_ADDRESS = v4mask:0xac100000/0xfff00000 ; "
    "IP_REMOTE_ADDRESS = v4mask:0xc0a80000/0xffff0000 ; "
    "IP_REMOTE_ADDRESS = v4mask:0xa9fe0000/0xffff0000 ; "
    "IP_REMOTE_ADDRESS = v4mask:0xe0000000/0xf0000000 ; "
    "IP_REMOTE_ADDRESS = v4mask:0xffffffff/0xffffffff";
const std::string kLAN6 =
    "IP_REMOTE_ADDRESS = v6mask:fe800000000000000000000000000000/10 ; "
    "IP_REMOTE_ADDRESS = v6mask:fc000000000000000000000000000000/7 ; "
    "IP_REMOTE_ADDRESS = v6mask:ff000000000000000000000000000000/8";
const std::string kLinkLocal = "v6mask:fe800000000000000000000000000000/10";
const std::string kICMP = "IP_PROTOCOL = uint8:58 ; ICMP_TYPE = uint16:";

// Every filter, for resolvers 10.8.0.1 and fd00::1 with the local network allowed.
const std::vector<std::string> kAll = {
    "Permit unrestricted outbound traffic for Hushway (IPv4) | CONNECT_V4 | 15 | permit hard | " +
        kOwn,
    "Permit unrestricted inbound traffic for Hushway (IPv4) | RECV_ACCEPT_V4 | 15 | permit hard "
    "| " +
        kOwn,
    "Permit unrestricted outbound traffic for Hushway (IPv6) | CONNECT_V6 | 15 | permit hard | " +
        kOwn,
    "Permit unrestricted inbound traffic for Hushway (IPv6) | RECV_ACCEPT_V6 | 15 | permit hard "
    "| " +
        kOwn,
    "Permit outbound IPv4 traffic on TUN | CONNECT_V4 | 15 | permit | " + kTun,
    "Permit inbound IPv4 traffic on TUN | RECV_ACCEPT_V4 | 15 | permit | " + kTun,
    "Permit outbound IPv6 traffic on TUN | CONNECT_V6 | 15 | permit | " + kTun,
    "Permit inbound IPv6 traffic on TUN | RECV_ACCEPT_V6 | 15 | permit | " + kTun,
    "Block DNS outbound (IPv4) | CONNECT_V4 | 14 | block | " + kDNS,
    "Block DNS inbound (IPv4) | RECV_ACCEPT_V4 | 14 | block | " + kDNS,
    "Block DNS outbound (IPv6) | CONNECT_V6 | 14 | block | " + kDNS,
    "Block DNS inbound (IPv6) | RECV_ACCEPT_V6 | 14 | block | " + kDNS,
    "Allow DNS outbound (IPv4) | CONNECT_V4 | 15 | permit | " + kDNSOnTun +
        " ; IP_REMOTE_ADDRESS = uint32:0x0a080001",
    "Allow DNS inbound (IPv4) | RECV_ACCEPT_V4 | 15 | permit | " + kDNSOnTun +
        " ; IP_REMOTE_ADDRESS = uint32:0x0a080001",
    "Allow DNS outbound (IPv6) | CONNECT_V6 | 15 | permit | " + kDNSOnTun +
        " ; IP_REMOTE_ADDRESS = bytes16:fd000000000000000000000000000001",
    "Allow DNS inbound (IPv6) | RECV_ACCEPT_V6 | 15 | permit | " + kDNSOnTun +
        " ; IP_REMOTE_ADDRESS = bytes16:fd000000000000000000000000000001",
    "Permit outbound on loopback (IPv4) | CONNECT_V4 | 13 | permit | " + kLoop,
    "Permit inbound on loopback (IPv4) | RECV_ACCEPT_V4 | 13 | permit | " + kLoop,
    "Permit outbound on loopback (IPv6) | CONNECT_V6 | 13 | permit | " + kLoop,
    "Permit inbound on loopback (IPv6) | RECV_ACCEPT_V6 | 13 | permit | " + kLoop,
    "Permit outbound to local network (IPv4) | CONNECT_V4 | 12 | permit | " + kLAN4,
    "Permit inbound from local network (IPv4) | RECV_ACCEPT_V4 | 12 | permit | " + kLAN4,
    "Permit outbound to local network (IPv6) | CONNECT_V6 | 12 | permit | " + kLAN6,
    "Permit inbound from local network (IPv6) | RECV_ACCEPT_V6 | 12 | permit | " + kLAN6,
    "Permit outbound DHCP request (IPv4) | CONNECT_V4 | 12 | permit | IP_PROTOCOL = uint8:17 ; "
    "IP_LOCAL_PORT = uint16:68 ; IP_REMOTE_PORT = uint16:67 ; IP_REMOTE_ADDRESS = "
    "uint32:0xffffffff",
    "Permit inbound DHCP response (IPv4) | RECV_ACCEPT_V4 | 12 | permit | IP_PROTOCOL = uint8:17 ; "
    "IP_LOCAL_PORT = uint16:68 ; IP_REMOTE_PORT = uint16:67",
    "Permit outbound DHCP request (IPv6) | CONNECT_V6 | 12 | permit | IP_PROTOCOL = uint8:17 ; "
    "IP_REMOTE_ADDRESS = bytes16:ff020000000000000000000000010002 ; "
    "IP_REMOTE_ADDRESS = bytes16:ff050000000000000000000000010003 ; IP_REMOTE_PORT = uint16:547 ; "
    "IP_LOCAL_ADDRESS = " +
        kLinkLocal + " ; IP_LOCAL_PORT = uint16:546",
    "Permit inbound DHCP response (IPv6) | RECV_ACCEPT_V6 | 12 | permit | IP_PROTOCOL = uint8:17 ; "
    "IP_REMOTE_ADDRESS = " +
        kLinkLocal + " ; IP_REMOTE_PORT = uint16:547 ; IP_LOCAL_ADDRESS = " + kLinkLocal +
        " ; IP_LOCAL_PORT = uint16:546",
    "Permit NDP type 133 | CONNECT_V6 | 12 | permit | " + kICMP +
        "133 ; ICMP_CODE = uint16:0 ; IP_REMOTE_ADDRESS = bytes16:ff020000000000000000000000000002",
    "Permit NDP type 134 | RECV_ACCEPT_V6 | 12 | permit | " + kICMP +
        "134 ; ICMP_CODE = uint16:0 ; IP_REMOTE_ADDRESS = " + kLinkLocal,
    "Permit NDP type 135 | CONNECT_V6 | 12 | permit | " + kICMP + "135 ; ICMP_CODE = uint16:0",
    "Permit NDP type 135 | RECV_ACCEPT_V6 | 12 | permit | " + kICMP + "135 ; ICMP_CODE = uint16:0",
    "Permit NDP type 136 | CONNECT_V6 | 12 | permit | " + kICMP + "136 ; ICMP_CODE = uint16:0",
    "Permit NDP type 136 | RECV_ACCEPT_V6 | 12 | permit | " + kICMP + "136 ; ICMP_CODE = uint16:0",
    "Permit NDP type 137 | RECV_ACCEPT_V6 | 12 | permit | " + kICMP +
        "137 ; ICMP_CODE = uint16:0 ; IP_REMOTE_ADDRESS = " + kLinkLocal,
    "Block all outbound (IPv4) | CONNECT_V4 | 0 | block | ",
    "Block all inbound (IPv4) | RECV_ACCEPT_V4 | 0 | block | ",
    "Block all outbound (IPv6) | CONNECT_V6 | 0 | block | ",
    "Block all inbound (IPv6) | RECV_ACCEPT_V6 | 0 | block | ",
};

// kAll without the rows whose name starts with one of `prefixes`.
std::vector<std::string> Without(std::initializer_list<const char*> prefixes) {
  std::vector<std::string> out;
  for (const std::string& row : kAll) {
    const bool drop = std::any_of(prefixes.begin(), prefixes.end(),
                                  [&](const char* p) { return row.rfind(p, 0) == 0; });
    if (!drop) out.push_back(row);
  }
  return out;
}

// kAll with the rows named `name` (one per layer) replaced by `rows`.
std::vector<std::string> Replacing(std::vector<std::string> base, const std::string& prefix,
                                   const std::vector<std::string>& rows) {
  auto first = std::find_if(base.begin(), base.end(),
                            [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
  auto last = std::find_if(first, base.end(),
                           [&](const std::string& r) { return r.rfind(prefix, 0) != 0; });
  first = base.erase(first, last);
  base.insert(first, rows.begin(), rows.end());
  return base;
}

FilterSetInput Input(std::vector<core::IPAddr> resolvers, bool allowLAN) {
  return {0x8000001234, std::move(resolvers), allowLAN, {0x01, 0x02}, {0x0a, 0x0b}};
}

TEST(FilterSet, MatchesTheListRowByRow) {
  struct Case {
    const char* name;
    FilterSetInput input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"both families, local network allowed", Input({A("10.8.0.1"), A("fd00::1")}, true), kAll},
      {"both families, local network blocked", Input({A("10.8.0.1"), A("fd00::1")}, false),
       Without({"Permit outbound to local", "Permit inbound from local"})},
      {"no resolvers: DNS blocked, none allowed", Input({}, true), Without({"Allow DNS"})},
      {"IPv4 resolvers only: one condition each, no IPv6 permit",
       Input({A("10.8.0.1"), A("10.8.0.2")}, true),
       Replacing(Without({"Allow DNS outbound (IPv6)", "Allow DNS inbound (IPv6)"}), "Allow DNS",
                 {"Allow DNS outbound (IPv4) | CONNECT_V4 | 15 | permit | " + kDNSOnTun +
                      " ; IP_REMOTE_ADDRESS = uint32:0x0a080001 ; IP_REMOTE_ADDRESS = "
                      "uint32:0x0a080002",
                  "Allow DNS inbound (IPv4) | RECV_ACCEPT_V4 | 15 | permit | " + kDNSOnTun +
                      " ; IP_REMOTE_ADDRESS = uint32:0x0a080001 ; IP_REMOTE_ADDRESS = "
                      "uint32:0x0a080002"})},
      {"IPv6 resolver only", Input({A("fd00::1")}, false),
       Without({"Allow DNS outbound (IPv4)", "Allow DNS inbound (IPv4)", "Permit outbound to local",
                "Permit inbound from local"})},
      {"an IPv4-mapped resolver is an IPv4 one", Input({A("::ffff:10.8.0.1"), A("fd00::1")}, true),
       kAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Rows(c.input);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << "filter " << i + 1;
  }
}

TEST(FilterSet, CountsOfTheFullAndTheSmallestSet) {
  EXPECT_EQ(BuildFilterSet(Input({A("10.8.0.1"), A("fd00::1")}, true)).size(), 39u);
  EXPECT_EQ(BuildFilterSet(Input({A("10.8.0.1"), A("fd00::1")}, false)).size(), 35u);
  EXPECT_EQ(BuildFilterSet(Input({}, false)).size(), 31u);
}

}  // namespace
}  // namespace hushway::platform::windows::wfp
