// The kill switch's filter list as data: every filter of the dynamic filtering-platform
// session, in the order it is added, with its layer, weight, conditions (in their WFP value
// encodings), action and flags. A pure function of the session's inputs, so the list can be
// read and tested row by row; fwp_api_win.cc turns each row into an FWPM_FILTER0.
//
// Within the session's sublayer WFP evaluates from the highest weight down and the first match
// decides: our own executable and the tunnel adapter (15), DNS to the permitted resolvers
// through the tunnel adapter (15) over the DNS block (14), loopback (13), the local network
// when allowed, DHCP and neighbour discovery (12), and a block of everything else (0).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/ip.h"

namespace hushway::platform::windows::wfp {

// FWPM_LAYER_ALE_AUTH_CONNECT_V4, ..._RECV_ACCEPT_V4, ..._CONNECT_V6, ..._RECV_ACCEPT_V6.
enum class Layer { kConnectV4, kRecvAcceptV4, kConnectV6, kRecvAcceptV6 };

// FWPM_CONDITION_*. Windows defines ICMP_TYPE and ICMP_CODE as the keys of IP_LOCAL_PORT and
// IP_REMOTE_PORT; they are kept apart here so the list says what it means.
enum class Field {
  kAppId,
  kUserId,
  kLocalInterface,
  kProtocol,
  kLocalPort,
  kRemotePort,
  kLocalAddress,
  kRemoteAddress,
  kFlags,
  kIcmpType,
  kIcmpCode,
};

// FWP_MATCH_EQUAL, FWP_MATCH_FLAGS_ALL_SET.
enum class Match { kEqual, kFlagsAllSet };

// FWP_V4_ADDR_MASK: address and mask with the first octet in the most significant byte.
struct V4AddrMask {
  std::uint32_t addr = 0;
  std::uint32_t mask = 0;
  bool operator==(const V4AddrMask&) const = default;
};
// FWP_V6_ADDR_MASK.
struct V6AddrMask {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t prefixLength = 0;
  bool operator==(const V6AddrMask&) const = default;
};
// FWP_BYTE_ARRAY16_TYPE: one IPv6 address in network order.
struct ByteArray16 {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ByteArray16&) const = default;
};
// FWP_BYTE_BLOB_TYPE: the application identifier.
struct ByteBlob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const ByteBlob&) const = default;
};
// FWP_SECURITY_DESCRIPTOR_TYPE: a self-relative security descriptor.
struct SecurityDescriptor {
  std::vector<std::uint8_t> bytes;
  bool operator==(const SecurityDescriptor&) const = default;
};

// FWP_UINT8, FWP_UINT16, FWP_UINT32 (an IPv4 address with its first octet in the most
// significant byte, or flags), FWP_UINT64 (an interface LUID), and the types above.
using Value = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, V4AddrMask,
                           V6AddrMask, ByteArray16, ByteBlob, SecurityDescriptor>;

struct Condition {
  Field field;
  Match match;
  Value value;
  bool operator==(const Condition&) const = default;
};

enum class Action { kPermit, kBlock };

struct Filter {
  std::string name;  // the display name; the description is empty
  Layer layer;
  std::uint8_t weight;  // FWP_UINT8 within the sublayer
  std::vector<Condition> conditions;
  Action action;
  bool clearActionRight = false;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT: a hard permit
};

struct FilterSetInput {
  std::uint64_t tunnelLuid = 0;
  std::vector<core::IPAddr> resolvers;  // DNS passes to these only, through the tunnel
  bool allowLAN = false;
  std::vector<std::uint8_t> appId;               // this executable's, from WFP
  std::vector<std::uint8_t> identityDescriptor;  // the running identity (process_identity.h)
};

// 39 filters at most: 4 for this executable, 4 for the tunnel, 4 DNS blocks, up to 4 DNS
// permits (IPv4 and IPv6 resolvers), 4 loopback, 4 local network (with allowLAN), 4 DHCP,
// 7 neighbour discovery and 4 blocks of everything else.
std::vector<Filter> BuildFilterSet(const FilterSetInput& in);

}  // namespace hushway::platform::windows::wfp
