#include "engine/quic/client_hello_writer.h"

#include <fmt/format.h>

#include "core/ip.h"
#include "engine/quic/byte_writer.h"
#include "engine/quic/random.h"

namespace hushway::quic {
namespace {

constexpr uint8_t kClientHelloType = 1;
constexpr uint16_t kLegacyVersion = 0x0303;
constexpr uint8_t kPskDheKe = 1;

// ECH GREASE as the browser sends it: an outer hello with HKDF-SHA256 and AES-128-GCM, a random
// config id, a random 32-byte X25519 "enc" and a random payload of one of the profile's sizes.
std::vector<uint8_t> EchGrease(std::span<const uint16_t> payload_sizes) {
  ByteWriter w;
  w.U8(0);       // outer ClientHello
  w.U16(0x0001);  // HKDF-SHA256
  w.U16(0x0001);  // AES-128-GCM
  uint8_t config_id = 0;
  RandomBytes({&config_id, 1});
  w.U8(config_id);
  std::vector<uint8_t> enc(32);
  RandomBytes(enc);
  w.Prefixed(2, [&] { w.Bytes(enc); });
  std::vector<uint8_t> payload(payload_sizes[RandomBelow(payload_sizes.size())]);
  RandomBytes(payload);
  w.Prefixed(2, [&] { w.Bytes(payload); });
  return w.Take();
}

void WriteU16List(ByteWriter& w, std::size_t width, std::span<const uint16_t> values) {
  w.Prefixed(width, [&] {
    for (uint16_t v : values) w.U16(v);
  });
}

}  // namespace

core::Result<ClientHelloWriter> ClientHelloWriter::Create(HelloOptions options) {
  if (options.profile == nullptr) return core::Fail("client hello: no profile");
  if (options.alpn.empty()) return core::Fail("client hello: the ALPN list is empty");
  std::size_t alpn_total = 0;
  for (const std::string& p : options.alpn) {
    if (p.empty() || p.size() > 255) {
      return core::Fail(fmt::format("client hello: ALPN protocol \"{}\" must have 1 to 255 bytes", p));
    }
    alpn_total += 1 + p.size();
  }
  if (alpn_total > 0xffff) return core::Fail("client hello: the ALPN list is too long");
  if (options.server_name.size() > 255) return core::Fail("client hello: the server name is too long");

  ClientHelloWriter w(std::move(options));
  const Profile& profile = *w.options_.profile;
  RandomBytes(w.random_);
  const bool ip_literal = core::IPAddr::Parse(w.options_.server_name).has_value();
  for (uint16_t type : profile.extensions) {
    if (type == ext::kServerName && (w.options_.server_name.empty() || ip_literal)) continue;
    w.order_.push_back(type);
  }
  Shuffle(w.order_);
  if (!profile.ech_payload_sizes.empty()) w.ech_grease_ = EchGrease(profile.ech_payload_sizes);
  return w;
}

std::vector<uint8_t> ClientHelloWriter::ExtensionBody(
    uint16_t type, std::span<const KeyShareEntryRef> shares) const {
  const Profile& profile = *options_.profile;
  ByteWriter w;
  switch (type) {
    case ext::kServerName:
      w.Prefixed(2, [&] {
        w.U8(0);  // host_name
        w.Prefixed(2, [&] { w.Text(options_.server_name); });
      });
      break;
    case ext::kSupportedGroups:
      WriteU16List(w, 2, profile.supported_groups);
      break;
    case ext::kSignatureAlgorithms:
      WriteU16List(w, 2, profile.signature_algorithms);
      break;
    case ext::kAlpn:
      w.Prefixed(2, [&] {
        for (const std::string& p : options_.alpn) w.Prefixed(1, [&] { w.Text(p); });
      });
      break;
    case ext::kCompressCertificate:
      WriteU16List(w, 1, profile.certificate_compression);
      break;
    case ext::kSupportedVersions:
      w.Prefixed(1, [&] { w.U16(kTls13); });
      break;
    case ext::kPskKeyExchangeModes:
      w.Prefixed(1, [&] { w.U8(kPskDheKe); });
      break;
    case ext::kKeyShare:
      w.Prefixed(2, [&] {
        for (const KeyShareEntryRef& s : shares) {
          w.U16(s.group);
          w.Prefixed(2, [&] { w.Bytes(s.key); });
        }
      });
      break;
    case ext::kQuicTransportParameters:
      w.Bytes(options_.transport_params);
      break;
    case ext::kApplicationSettingsOld:
    case ext::kApplicationSettings:
      // The protocols that have settings: just "h3", whatever the ALPN list says.
      w.Prefixed(2, [&] { w.Prefixed(1, [&] { w.Text("h3"); }); });
      break;
    case ext::kEncryptedClientHello:
      w.Bytes(ech_grease_);
      break;
    default:
      break;
  }
  return w.Take();
}

std::vector<uint8_t> ClientHelloWriter::Write(std::span<const KeyShareEntryRef> shares,
                                              std::span<const uint8_t> cookie) const {
  const Profile& profile = *options_.profile;
  ByteWriter w;
  w.U8(kClientHelloType);
  w.Prefixed(3, [&] {
    w.U16(kLegacyVersion);
    w.Bytes(random_);
    w.U8(0);  // empty legacy_session_id
    WriteU16List(w, 2, profile.cipher_suites);
    w.U8(1);
    w.U8(0);  // the null compression method
    w.Prefixed(2, [&] {
      for (uint16_t type : order_) {
        w.U16(type);
        const std::vector<uint8_t> body = ExtensionBody(type, shares);
        w.Prefixed(2, [&] { w.Bytes(body); });
      }
      if (!cookie.empty()) {
        w.U16(ext::kCookie);
        w.Prefixed(2, [&] { w.Prefixed(2, [&] { w.Bytes(cookie); }); });
      }
    });
  });
  return w.Take();
}

}  // namespace hushway::quic
