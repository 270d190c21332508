#include "engine/net/gateway_hello.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

namespace hushway::net {
namespace {

constexpr std::uint16_t kSuites[] = {0x1301, 0x1302, 0xc030, 0xc02c, 0xc028, 0xc024, 0x009f, 0x006b,
                                     0x009d, 0x003d, 0x0035, 0xc02f, 0xc02b, 0xc027, 0xc023, 0x009e,
                                     0x0067, 0x0033, 0x009c, 0x003c, 0x002f, 0x00ff};
constexpr std::uint16_t kExtensions[] = {11, 10, 16, 22, 23, 49, 13, 43, 45, 51, 21};
constexpr std::uint8_t kPointFormats[] = {0, 1, 2};
constexpr std::uint16_t kGroups[] = {29, 23, 30, 25, 24};
constexpr std::uint16_t kSignatureAlgorithms[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                                                  0x0806, 0x0401, 0x0501, 0x0601, 0x0201};
constexpr std::uint16_t kVersions[] = {0x0304, 0x0303, 0x0302, 0x0301};
constexpr std::uint8_t kCompression[] = {0};
constexpr std::uint8_t kPskModes[] = {1};
constexpr std::uint16_t kX25519 = 29;

template <typename T, std::size_t N>
void Compare(std::vector<std::string>& out, const char* what, const std::vector<T>& sent,
             const T (&want)[N]) {
  if (std::equal(sent.begin(), sent.end(), std::begin(want), std::end(want))) return;
  // As numbers: fmt prints uint8_t as a character.
  std::vector<unsigned> s(sent.begin(), sent.end()), w(std::begin(want), std::end(want));
  out.push_back(
      fmt::format("{}: sent {:#x}, not {:#x}", what, fmt::join(s, " "), fmt::join(w, " ")));
}

// The padding extension's data for a hello of `length` bytes without it (its 4-byte header
// included): zeros up to 512 bytes in all when the hello is between 256 and 511 bytes long.
std::optional<std::size_t> PaddingFor(std::size_t length) {
  if (length <= 255 || length >= 512) return std::nullopt;
  return 512 - length >= 5 ? 512 - length - 4 : 1;
}

}  // namespace

std::vector<std::string> GatewayHelloMismatches(const ClientHello& h) {
  std::vector<std::string> out;
  if (h.legacy_version != 0x0303)
    out.push_back(fmt::format("version {:#06x}, not 0x0303", h.legacy_version));
  Compare(out, "cipher suites", h.cipher_suites, kSuites);
  Compare(out, "compression methods", h.compression_methods, kCompression);
  Compare(out, "extensions", h.ExtensionTypes(), kExtensions);
  Compare(out, "ec_point_formats", h.ec_point_formats, kPointFormats);
  Compare(out, "supported_groups", h.supported_groups, kGroups);
  Compare(out, "signature_algorithms", h.signature_algorithms, kSignatureAlgorithms);
  Compare(out, "supported_versions", h.supported_versions, kVersions);
  Compare(out, "psk_key_exchange_modes", h.psk_key_exchange_modes, kPskModes);
  if (h.alpn != std::vector<std::string>{"http/1.1"}) {
    out.push_back(fmt::format("ALPN: sent {}, not http/1.1", fmt::join(h.alpn, ", ")));
  }
  for (std::uint16_t type : {kExtEncryptThenMac, kExtExtendedMasterSecret, kExtPostHandshakeAuth}) {
    if (const HelloExtension* e = h.Find(type); e != nullptr && !e->body.empty()) {
      out.push_back(fmt::format("{} is not empty", ExtensionName(type)));
    }
  }
  if (h.key_shares.size() != 1 || h.key_shares[0].group != kX25519 ||
      h.key_shares[0].key.size() != 32) {
    out.push_back("key_share: not one x25519 share of 32 bytes");
  }
  if (h.server_name) out.push_back("server_name is sent (\"" + *h.server_name + "\")");
  const HelloExtension* pad = h.Find(kExtPadding);
  const std::size_t without = h.message_length - (pad ? 4 + pad->body.size() : 0);
  const std::optional<std::size_t> want = PaddingFor(without);
  if (!want && pad) out.push_back("padding is sent, though the hello needs none");
  if (want && (!pad || pad->body != std::vector<std::uint8_t>(*want, 0))) {
    out.push_back(fmt::format("padding: {} zero bytes are due, {}", *want,
                              pad ? fmt::format("{} bytes sent", pad->body.size()) : "none sent"));
  }
  return out;
}

}  // namespace hushway::net
