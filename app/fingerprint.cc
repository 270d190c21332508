#include "app/fingerprint.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands.h"
#include "engine/dialer.h"
#include "engine/net/gateway_hello.h"
#include "engine/net/tcp_conn.h"

namespace hushway::app {
namespace {

constexpr std::size_t kMaxHexShown = 32;

std::string Hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (std::uint8_t c : b.first(std::min(b.size(), kMaxHexShown))) s += fmt::format("{:02x}", c);
  if (b.size() > kMaxHexShown) s += "...";
  return s;
}

template <typename T, typename Namer>
std::string Named(const std::vector<T>& values, Namer name, bool hex) {
  std::vector<std::string> parts;
  for (T v : values) {
    parts.push_back(hex ? fmt::format("{} (0x{:04x})", name(v), v)
                        : fmt::format("{} ({})", name(v), v));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string PointFormatName(std::uint8_t f) {
  switch (f) {
    case 0: return "uncompressed";
    case 1: return "ansiX962_compressed_prime";
    case 2: return "ansiX962_compressed_char2";
    default: return "unknown";
  }
}

std::string PskModeName(std::uint8_t m) {
  return m == 0 ? "psk_ke" : m == 1 ? "psk_dhe_ke" : "unknown";
}

// What one extension carries, in words where the parser decoded it.
std::string Contents(const net::HelloExtension& e, const net::ClientHello& h) {
  using namespace net;
  switch (e.type) {
    case kExtServerName: return h.server_name.value_or("");
    case kExtSupportedGroups: return Named(h.supported_groups, GroupName, false);
    case kExtEcPointFormats: return Named(h.ec_point_formats, PointFormatName, false);
    case kExtSignatureAlgorithms:
      return Named(h.signature_algorithms, SignatureSchemeName, true);
    case kExtAlpn: return fmt::format("{}", fmt::join(h.alpn, ", "));
    case kExtSupportedVersions: return Named(h.supported_versions, VersionName, true);
    case kExtPskKeyExchangeModes: return Named(h.psk_key_exchange_modes, PskModeName, false);
    case kExtKeyShare: {
      std::vector<std::string> parts;
      for (const KeyShareEntry& k : h.key_shares) {
        parts.push_back(fmt::format("{} ({}) with a {}-byte key", GroupName(k.group), k.group,
                                    k.key.size()));
      }
      return fmt::format("{}", fmt::join(parts, ", "));
    }
    case kExtPadding: {
      const bool zero = std::all_of(e.body.begin(), e.body.end(), [](auto b) { return b == 0; });
      return fmt::format("{} bytes{}", e.body.size(), zero ? ", all zero" : ", NOT all zero");
    }
    default: return e.body.empty() ? "empty" : Hex(e.body);
  }
}

int Usage(std::ostream& err) {
  err << "usage: hushway fingerprint --tcp HOST[:PORT]\n";
  return kExitUsage;
}

}  // namespace

std::string FormatHello(const net::ClientHello& h, net::HelloTransport transport) {
  std::string s;
  auto line = [&s](std::string text) { s += text + "\n"; };
  line(fmt::format("client hello: {} bytes", h.message_length));
  line(fmt::format("version: 0x{:04x} ({})", h.legacy_version, net::VersionName(h.legacy_version)));
  line(fmt::format("random: {}", Hex(h.random)));
  line(fmt::format("session id: {} bytes", h.session_id.size()));
  line(fmt::format("cipher suites ({}):", h.cipher_suites.size()));
  for (std::uint16_t c : h.cipher_suites) {
    line(fmt::format("  0x{:04x} {}", c, net::CipherSuiteName(c)));
  }
  line(fmt::format("compression methods: {}", fmt::join(h.compression_methods, ", ")));
  line(fmt::format("extensions ({}):", h.extensions.size()));
  for (const net::HelloExtension& e : h.extensions) {
    line(fmt::format("  {} {}: {}", e.type, net::ExtensionName(e.type), Contents(e, h)));
  }
  const net::Ja3 ja3 = net::ComputeJa3(h);
  const net::Ja4 ja4 = net::ComputeJa4(h, transport);
  line("JA3: " + ja3.text);
  line("JA3 hash: " + ja3.md5);
  line("JA4: " + ja4.fingerprint);
  line("JA4_r: " + ja4.raw);
  return s;
}

std::string FormatVerdict(std::string_view what, const std::vector<std::string>& mismatches) {
  std::string s = fmt::format("matches {}: {}\n", what, mismatches.empty() ? "yes" : "no");
  for (const std::string& m : mismatches) s += "  - " + m + "\n";
  return s;
}

SentHello SendGatewayHello(const std::string& address, const std::string& name,
                           FingerprintLimits limits) {
  auto tcp = net::DialTCP(address, limits.dial);
  if (!tcp) return {{}, core::Fail(tcp.error())};
  SentHello h{{}, core::Fail("")};
  h.tls = net::TlsClient(std::move(*tcp),
                         {.server_name = name, .verify = false, .sent_during_handshake = &h.bytes},
                         net::After(limits.handshake));
  return h;
}

int RunFingerprint(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                   FingerprintLimits limits) {
  if (args.size() != 2 || args[0] != "--tcp" || args[1].empty()) return Usage(err);
  const auto [address, name] = engine::hostAndSNI(args[1]);
  auto [sent, tls] = SendGatewayHello(address, name, limits);
  if (sent.empty() && !tls) {
    err << "fingerprint: " << tls.error().text() << "\n";
    return kExitFailed;
  }
  auto hello = net::ParseClientHelloRecords(sent);
  if (!hello) {
    err << "fingerprint: no hello to show: " << hello.error().text() << "\n";
    if (!tls) err << "fingerprint: " << tls.error().text() << "\n";
    return kExitFailed;
  }
  out << "sent to " << address << "\n" << FormatHello(*hello, net::HelloTransport::kTcp)
      << FormatVerdict("the gateway hello", net::GatewayHelloMismatches(*hello));
  if (tls) {
    const std::string alpn = (*tls)->Alpn();
    out << fmt::format("handshake: {}, {}{}\n", net::VersionName((*tls)->Version()),
                       (*tls)->CipherName(), alpn.empty() ? "" : ", ALPN " + alpn);
    (*tls)->Close();
  } else {
    out << "handshake: failed: " << tls.error().text() << "\n";
  }
  return kExitOk;
}

}  // namespace hushway::app
