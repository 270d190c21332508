// The browser profiles the QUIC client imitates, as data: what goes into the ClientHello
// (suites, extension set, groups, key shares, signature algorithms, certificate compression,
// ECH GREASE) and into the transport parameters, and the size of the Initial datagrams. The
// hello writer and the transport parameter encoder read these tables; nothing about a browser
// is written anywhere else.
//
// A profile fixes sets and values, not orders: extensions and transport parameters go out in a
// fresh random order on every connection, as the browsers send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"

namespace hushway::quic {

enum class IpFamily { kV4, kV6 };

// TLS extension numbers the profiles use.
namespace ext {
inline constexpr uint16_t kServerName = 0x0000;
inline constexpr uint16_t kSupportedGroups = 0x000a;
inline constexpr uint16_t kSignatureAlgorithms = 0x000d;
inline constexpr uint16_t kAlpn = 0x0010;
inline constexpr uint16_t kCompressCertificate = 0x001b;
inline constexpr uint16_t kPreSharedKey = 0x0029;
inline constexpr uint16_t kEarlyData = 0x002a;
inline constexpr uint16_t kSupportedVersions = 0x002b;
inline constexpr uint16_t kCookie = 0x002c;
inline constexpr uint16_t kPskKeyExchangeModes = 0x002d;
inline constexpr uint16_t kKeyShare = 0x0033;
inline constexpr uint16_t kQuicTransportParameters = 0x0039;
inline constexpr uint16_t kApplicationSettingsOld = 0x4469;
inline constexpr uint16_t kApplicationSettings = 0x44cd;
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
}  // namespace ext

// How one transport parameter gets its value.
enum class ParamKind {
  kVarint,       // `value` as a variable-length integer
  kIdleTimeout,  // the caller's idle time-out in milliseconds, as a variable-length integer
  kEmpty,        // zero-length (the client's empty source connection id)
  kU32,          // `value` as four bytes
  kVersionInfo,  // chosen version 1; available: 1 and one reserved version, in random order
  kGrease,       // id 31*N+27 with random N, 0 to 15 random bytes
};

struct ParamSpec {
  uint64_t id;  // ignored for kGrease
  ParamKind kind;
  uint64_t value = 0;
};

struct Profile {
  std::string_view name;     // the fingerprint name: "chrome115", "chrome146"
  std::string_view client;   // "Chrome"
  std::string_view version;  // "146", or "146_ip6" for the IPv6 variant
  IpFamily family;
  std::size_t initial_datagram_size;  // UDP payload of each Initial datagram

  std::span<const uint16_t> cipher_suites;         // in order
  std::span<const uint16_t> extensions;            // the set; order is random per connection
  std::span<const uint16_t> supported_groups;      // in order
  std::span<const uint16_t> key_share_groups;      // the shares sent, in order
  std::span<const uint16_t> signature_algorithms;  // in order
  std::span<const uint16_t> certificate_compression;
  std::span<const uint16_t> ech_payload_sizes;  // GREASE payload sizes to pick from
  std::span<const ParamSpec> transport_params;  // the set; order is random per connection
};

inline constexpr uint16_t kTls13 = 0x0304;
inline constexpr uint16_t kBrotli = 0x0002;
inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr uint64_t kVersionInformation = 0x11;
inline constexpr uint64_t kVersionInformationDraft = 0xff73db;

// Transport parameter ids.
namespace tp {
inline constexpr uint64_t kOriginalDestinationConnectionId = 0x00;
inline constexpr uint64_t kMaxIdleTimeout = 0x01;
inline constexpr uint64_t kStatelessResetToken = 0x02;
inline constexpr uint64_t kMaxUdpPayloadSize = 0x03;
inline constexpr uint64_t kInitialMaxData = 0x04;
inline constexpr uint64_t kInitialMaxStreamDataBidiLocal = 0x05;
inline constexpr uint64_t kInitialMaxStreamDataBidiRemote = 0x06;
inline constexpr uint64_t kInitialMaxStreamDataUni = 0x07;
inline constexpr uint64_t kInitialMaxStreamsBidi = 0x08;
inline constexpr uint64_t kInitialMaxStreamsUni = 0x09;
inline constexpr uint64_t kAckDelayExponent = 0x0a;
inline constexpr uint64_t kMaxAckDelay = 0x0b;
inline constexpr uint64_t kDisableActiveMigration = 0x0c;
inline constexpr uint64_t kPreferredAddress = 0x0d;
inline constexpr uint64_t kActiveConnectionIdLimit = 0x0e;
inline constexpr uint64_t kInitialSourceConnectionId = 0x0f;
inline constexpr uint64_t kRetrySourceConnectionId = 0x10;
inline constexpr uint64_t kMaxDatagramFrameSize = 0x20;
inline constexpr uint64_t kGreaseQuicBit = 0x2ab2;
inline constexpr uint64_t kGoogleQuicVersion = 0x4752;
}  // namespace tp

// The profile for a fingerprint name and address family; an unknown name is an error.
core::Result<const Profile*> FindProfile(std::string_view name, IpFamily family);

// The profile for a client name and version as the transport profile spells them ("Chrome",
// "146_ip6"); an unknown pair is an error.
core::Result<const Profile*> FindClientProfile(std::string_view client, std::string_view version);

// Every profile, for tests and the fingerprint command.
std::span<const Profile> AllProfiles();

// The value of a kVarint parameter of `profile`; false when the profile does not send it.
bool ProfileParam(const Profile& profile, uint64_t id, uint64_t& value);

}  // namespace hushway::quic
