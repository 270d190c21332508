#include "engine/quic/profile_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "core/ip.h"
#include "engine/net/client_hello.h"
#include "engine/quic/byte_reader.h"
#include "engine/quic/key_share.h"
#include "engine/quic/transport_params.h"
#include "engine/quic/x25519_mlkem768.h"

namespace hushway::quic {
namespace {

constexpr std::size_t kDcidLength = 8;
constexpr uint8_t kAlps[] = {0x00, 0x03, 0x02, 'h', '3'};

class Mismatches {
 public:
  template <typename... Args>
  void Add(fmt::format_string<Args...> text, Args&&... args) {
    out_.push_back(fmt::format(text, std::forward<Args>(args)...));
  }
  template <typename A, typename B>
  void Compare(std::string_view what, const A& sent, const B& want) {
    if (std::equal(std::begin(sent), std::end(sent), std::begin(want), std::end(want))) return;
    const std::vector<unsigned> s(std::begin(sent), std::end(sent)),
        w(std::begin(want), std::end(want));
    Add("{}: sent {:#x}, not {:#x}", what, fmt::join(s, " "), fmt::join(w, " "));
  }
  std::vector<std::string> Take() { return std::move(out_); }

 private:
  std::vector<std::string> out_;
};

std::size_t ShareSize(uint16_t group) {
  return group == kGroupX25519MlKem768 ? kX25519MlKem768ClientShareSize : kX25519KeySize;
}

void CheckEch(Mismatches& m, const net::ClientHello& h, const Profile& p) {
  const net::HelloExtension* ech = h.Find(ext::kEncryptedClientHello);
  if (p.ech_payload_sizes.empty()) return;  // its absence is the extension set's business
  if (ech == nullptr) return;
  ByteReader r(ech->body);
  uint8_t type = 0, config_id = 0;
  uint16_t kdf = 0, aead = 0;
  ByteReader enc, payload;
  const bool ok = r.U8(type) && r.U16(kdf) && r.U16(aead) && r.U8(config_id) && r.Prefixed16(enc) &&
                  r.Prefixed16(payload) && r.empty();
  const auto size = static_cast<uint16_t>(payload.rest().size());
  if (!ok || type != 0 || kdf != 0x0001 || aead != 0x0001 || enc.rest().size() != 32 ||
      std::find(p.ech_payload_sizes.begin(), p.ech_payload_sizes.end(), size) ==
          p.ech_payload_sizes.end()) {
    m.Add(
        "encrypted_client_hello is not the browser's GREASE (outer, HKDF-SHA256, "
        "AES-128-GCM, 32-byte enc, a payload of {} bytes)",
        fmt::join(p.ech_payload_sizes, ", "));
  }
}

void CheckHello(Mismatches& m, const net::ClientHello& h, const Profile& p,
                std::string_view server_name, std::span<const std::string> alpn) {
  if (h.legacy_version != 0x0303) m.Add("version {:#06x}, not 0x0303", h.legacy_version);
  if (!h.session_id.empty()) m.Add("a session id of {} bytes is sent", h.session_id.size());
  m.Compare("cipher suites", h.cipher_suites, p.cipher_suites);
  m.Compare("compression methods", h.compression_methods, std::vector<uint8_t>{0});
  // An IP literal is no server name: the extension stays out then.
  const bool literal = core::IPAddr::Parse(std::string(server_name)).has_value();
  std::vector<uint16_t> sent = h.ExtensionTypes(), want(p.extensions.begin(), p.extensions.end());
  if (literal) std::erase(want, ext::kServerName);
  std::sort(sent.begin(), sent.end());
  std::sort(want.begin(), want.end());
  m.Compare("extensions (as a set)", sent, want);
  m.Compare("supported_groups", h.supported_groups, p.supported_groups);
  std::vector<uint16_t> shares;
  for (const net::KeyShareEntry& k : h.key_shares) {
    shares.push_back(k.group);
    if (k.key.size() != ShareSize(k.group)) {
      m.Add("key_share: {} bytes for {}, not {}", k.key.size(), net::GroupName(k.group),
            ShareSize(k.group));
    }
  }
  m.Compare("key_share groups", shares, p.key_share_groups);
  m.Compare("signature_algorithms", h.signature_algorithms, p.signature_algorithms);
  m.Compare("supported_versions", h.supported_versions, std::vector<uint16_t>{kTls13});
  m.Compare("psk_key_exchange_modes", h.psk_key_exchange_modes, std::vector<uint8_t>{1});
  if (!std::equal(h.alpn.begin(), h.alpn.end(), alpn.begin(), alpn.end())) {
    m.Add("ALPN: sent {}, not {}", fmt::join(h.alpn, ", "), fmt::join(alpn, ", "));
  }
  if (const net::HelloExtension* cc = h.Find(ext::kCompressCertificate)) {
    std::vector<uint8_t> want_cc = {static_cast<uint8_t>(2 * p.certificate_compression.size())};
    for (uint16_t a : p.certificate_compression) {
      want_cc.push_back(static_cast<uint8_t>(a >> 8));
      want_cc.push_back(static_cast<uint8_t>(a));
    }
    m.Compare("compress_certificate", cc->body, want_cc);
  }
  for (uint16_t alps : {ext::kApplicationSettings, ext::kApplicationSettingsOld}) {
    if (const net::HelloExtension* e = h.Find(alps))
      m.Compare("application_settings", e->body, kAlps);
  }
  CheckEch(m, h, p);
  const std::string want_name = literal ? "" : std::string(server_name);
  if (h.server_name.value_or("") != want_name) {
    m.Add("server_name: sent \"{}\", not \"{}\"", h.server_name.value_or(""), want_name);
  }
  auto grease = [](uint16_t v) { return net::IsGrease(v); };
  if (std::any_of(h.cipher_suites.begin(), h.cipher_suites.end(), grease) ||
      std::any_of(h.supported_groups.begin(), h.supported_groups.end(), grease) ||
      std::any_of(h.supported_versions.begin(), h.supported_versions.end(), grease) ||
      std::any_of(sent.begin(), sent.end(), grease)) {
    m.Add("a GREASE value is sent, which the browser does not");
  }
}

void CheckParams(Mismatches& m, const net::ClientHello& h, const Profile& p) {
  const net::HelloExtension* tp = h.Find(ext::kQuicTransportParameters);
  if (tp == nullptr) return;  // the extension set says so
  auto params = ParseTransportParams(tp->body);
  if (!params) {
    m.Add("transport parameters: {}", params.error().text());
    return;
  }
  std::multiset<uint64_t> sent, want;
  for (const TransportParam& e : params->entries) sent.insert(IsGreaseParam(e.id) ? 27 : e.id);
  for (const ParamSpec& s : p.transport_params)
    want.insert(s.kind == ParamKind::kGrease ? 27 : s.id);
  if (sent != want) {
    m.Add("transport parameters: sent ids {:#x}, not {:#x}", fmt::join(sent, " "),
          fmt::join(want, " "));
  }
  for (const ParamSpec& s : p.transport_params) {
    const TransportParam* e = params->Find(s.id);
    if (e == nullptr || s.kind == ParamKind::kGrease || s.kind == ParamKind::kIdleTimeout) continue;
    bool ok = true;
    if (s.kind == ParamKind::kVarint) ok = params->Integer(s.id) == s.value;
    if (s.kind == ParamKind::kEmpty) ok = e->value.empty();
    if (s.kind == ParamKind::kU32) {
      ok = e->value == std::vector<uint8_t>{
                           static_cast<uint8_t>(s.value >> 24), static_cast<uint8_t>(s.value >> 16),
                           static_cast<uint8_t>(s.value >> 8), static_cast<uint8_t>(s.value)};
    }
    if (s.kind == ParamKind::kVersionInfo) {
      auto v = ParseVersionInfo(e->value);
      ok = v && v->chosen == kQuicVersion1 && v->available.size() == 2 &&
           std::count(v->available.begin(), v->available.end(), kQuicVersion1) == 1 &&
           std::count_if(v->available.begin(), v->available.end(), IsReservedVersion) == 1;
    }
    if (!ok) m.Add("transport parameter {} has another value", TransportParamName(s.id));
  }
}

}  // namespace

std::vector<std::string> FirstFlightMismatches(const FirstFlight& f, const Profile& p,
                                               std::string_view server_name,
                                               std::span<const std::string> alpn) {
  Mismatches m;
  for (std::size_t i = 0; i < f.datagram_sizes.size(); ++i) {
    if (f.datagram_sizes[i] != p.initial_datagram_size) {
      m.Add("datagram {}: {} bytes, not {}", i + 1, f.datagram_sizes[i], p.initial_datagram_size);
    }
  }
  if (f.version != kQuicVersion1) m.Add("version {:#x}, not 1", f.version);
  if (f.dcid.size() != kDcidLength)
    m.Add("a {}-byte destination connection id, not 8", f.dcid.size());
  if (!f.scid.empty()) m.Add("a {}-byte source connection id, not none", f.scid.size());
  if (!f.token.empty()) m.Add("a token of {} bytes is sent", f.token.size());
  auto hello = net::ParseClientHello(f.client_hello);
  if (!hello) {
    m.Add("the ClientHello does not parse: {}", hello.error().text());
    return m.Take();
  }
  CheckHello(m, *hello, p, server_name, alpn);
  CheckParams(m, *hello, p);
  return m.Take();
}

}  // namespace hushway::quic
