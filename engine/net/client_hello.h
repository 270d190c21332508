// A TLS ClientHello taken apart, and the JA3 and JA4 fingerprints computed from it. Used to
// check what the client really puts on the wire (the shaped TCP hello, later the QUIC hello)
// and by the `hushway fingerprint` command. It parses bytes only and knows nothing of the
// transport that carried them; JA4's first letter says which one that was.
//
// The parser is strict: anything that a TLS server would reject as malformed (bad lengths,
// trailing bytes, a known extension whose body does not decode, a repeated extension) fails
// with an error naming the field. It never reads outside the input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace hushway::net {

// Extension types the parser decodes.
enum HelloExtensionType : std::uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtPadding = 21,
  kExtEncryptThenMac = 22,
  kExtExtendedMasterSecret = 23,
  kExtSessionTicket = 35,
  kExtSupportedVersions = 43,
  kExtPskKeyExchangeModes = 45,
  kExtPostHandshakeAuth = 49,
  kExtKeyShare = 51,
};

struct HelloExtension {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;  // the extension data as sent
};

struct KeyShareEntry {
  std::uint16_t group = 0;
  std::vector<std::uint8_t> key;
};

struct ClientHello {
  std::uint32_t message_length = 0;  // the handshake message, its 4-byte header included
  std::uint16_t legacy_version = 0;
  std::array<std::uint8_t, 32> random{};
  std::vector<std::uint8_t> session_id;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint8_t> compression_methods;
  std::vector<HelloExtension> extensions;  // in wire order

  // Decoded from the extensions above; empty when the extension is absent.
  std::optional<std::string> server_name;  // the first host_name entry
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint8_t> ec_point_formats;
  std::vector<std::uint16_t> signature_algorithms;
  std::vector<std::uint16_t> supported_versions;
  std::vector<std::string> alpn;
  std::vector<KeyShareEntry> key_shares;
  std::vector<std::uint8_t> psk_key_exchange_modes;

  const HelloExtension* Find(std::uint16_t type) const;
  std::vector<std::uint16_t> ExtensionTypes() const;
};

// Parses one ClientHello handshake message: type 1, a 24-bit length and the body, nothing
// after it.
core::Result<ClientHello> ParseClientHello(std::span<const std::uint8_t> message);

// Parses the ClientHello from the start of a TLS byte stream: one or more handshake records
// whose fragments together hold the message. Bytes after the message's last record are
// ignored (they belong to whatever the client sends next).
core::Result<ClientHello> ParseClientHelloRecords(std::span<const std::uint8_t> stream);

// Reserved values (0x?a?a with both bytes equal) that clients sprinkle to keep servers
// tolerant; fingerprints leave them out.
bool IsGrease(std::uint16_t value);

struct Ja3 {
  std::string text;  // "771,4865-4866-...,0-11-...,29-23-...,0-1-2"
  std::string md5;   // lower-case hex
};
Ja3 ComputeJa3(const ClientHello& hello);

// The transport the hello travelled on, JA4's first character.
enum class HelloTransport : char { kTcp = 't', kQuic = 'q', kDtls = 'd' };

struct Ja4 {
  std::string fingerprint;  // "t13i2210h1_<12 hex>_<12 hex>"
  std::string raw;          // JA4_r: the same with the sorted lists in place of the hashes
};
Ja4 ComputeJa4(const ClientHello& hello, HelloTransport transport);

// Names for printing; a value without a known name comes back as "0x1234".
std::string CipherSuiteName(std::uint16_t suite);
std::string ExtensionName(std::uint16_t type);
std::string GroupName(std::uint16_t group);
std::string SignatureSchemeName(std::uint16_t scheme);
std::string VersionName(std::uint16_t version);

}  // namespace hushway::net
