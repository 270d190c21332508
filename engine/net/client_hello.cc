/*
 * Turns the bytes of a TLS hello into a ClientHello and derives the JA3 and JA4 strings from it.
 * Record fragments are first joined into one message, whose header bounds the body; inside it,
 * length-prefixed fields become Readers of their own, so an inner field cannot run into its
 * neighbour. Extensions are stored raw in wire order and, for the known types, also decoded into
 * typed fields. The first failure ends the parse, and the half-filled hello is dropped. The
 * fingerprints work on the finished struct alone and filter GREASE themselves, because the parser
 * keeps it.
 */
#include "engine/net/client_hello.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

namespace hushway::net {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHelloType = 1;
// The TLS 1.2 limit for a protected record: 16384 bytes of content plus 2048 of expansion. The
// 16-bit length field itself could claim up to 65535.
constexpr std::size_t kMaxRecordFragment = 16384 + 2048;

// A bounds-checked cursor over the input. Every getter fails instead of reading past the end.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(b) {}

  bool empty() const { return b_.empty(); }
  std::size_t left() const { return b_.size(); }

  // On failure neither v nor the cursor changes; U16, U24 and Take behave the same way.
  bool U8(std::uint8_t& v) {
    if (b_.empty()) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (b_.size() < 2) return false;
    // Network byte order: 0x13 0x01 gives 0x1301.
    v = static_cast<std::uint16_t>(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  bool U24(std::uint32_t& v) {
    if (b_.size() < 3) return false;
    // Widened before shifting, so the top byte keeps its place: 00 01 02 gives 258.
    v = std::uint32_t{b_[0]} << 16 | std::uint32_t{b_[1]} << 8 | b_[2];
    b_ = b_.subspan(3);
    return true;
  }
  bool Take(std::size_t n, Bytes& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  // A vector with an 8- or 16-bit length prefix, as its own reader.
  bool Prefixed8(Reader& out) {
    // If the length is read but the body is short, the length stays consumed. A reader that failed
    // here is no longer at a field boundary, so callers give up on it.
    std::uint8_t n = 0;
    Bytes body;
    if (!U8(n) || !Take(n, body)) return false;
    out = Reader(body);
    return true;
  }
  bool Prefixed16(Reader& out) {
    std::uint16_t n = 0;
    Bytes body;
    if (!U16(n) || !Take(n, body)) return false;
    out = Reader(body);
    return true;
  }
  Bytes rest() const { return b_; }

 private:
  // The unread part. It is a view, so the input must outlive this reader and the readers split off
  // from it.
  Bytes b_;
};

core::Error Malformed(std::string_view what) {
  return core::Error(fmt::format("client hello: malformed {}", what));
}

// A non-empty list of 16-bit values filling `r` exactly.
bool ReadU16List(Reader& r, std::vector<std::uint16_t>& out) {
  // An odd byte count is refused before anything is appended to `out`.
  if (r.empty() || r.left() % 2 != 0) return false;
  while (!r.empty()) {
    std::uint16_t v = 0;
    // Cannot fail: the count was even at the start and is not zero here.
    r.U16(v);
    out.push_back(v);
  }
  return true;
}

// Copies what is left without moving the cursor, so unlike after ReadU16List, `r` is not empty
// afterwards.
bool ReadU8List(Reader& r, std::vector<std::uint8_t>& out) {
  if (r.empty()) return false;
  const Bytes b = r.rest();
  out.assign(b.begin(), b.end());
  return true;
}

// The body is a 16-bit list length, then entries of a type byte and a 16-bit prefixed name.
// Entries that are not kept are still checked for form, so a bad second entry fails the hello.
bool DecodeServerName(Reader body, ClientHello& h) {
  // Reader has no default constructor, so an output reader starts out over an empty span.
  Reader list(Bytes{});
  if (!body.Prefixed16(list) || !body.empty() || list.empty()) return false;
  while (!list.empty()) {
    std::uint8_t type = 0;
    Reader name(Bytes{});
    if (!list.U8(type) || !list.Prefixed16(name) || name.empty()) return false;
    // Type 0 is host_name. Later host names do not replace the first.
    if (type == 0 && !h.server_name) {
      const Bytes b = name.rest();
      h.server_name = std::string(b.begin(), b.end());
    }
  }
  return true;
}

// The list must fill the whole body: 00 02 00 1d gives {29}, while one more byte after it fails at
// body.empty().
bool DecodeU16Vector(Reader body, std::vector<std::uint16_t>& out) {
  Reader list(Bytes{});
  return body.Prefixed16(list) && body.empty() && ReadU16List(list, out);
}

bool DecodeU8Vector(Reader body, std::vector<std::uint8_t>& out) {
  Reader list(Bytes{});
  return body.Prefixed8(list) && body.empty() && ReadU8List(list, out);
}

// The one-byte prefix counts bytes, not versions: 04 03 04 03 03 gives {0x0304, 0x0303}.
bool DecodeSupportedVersions(Reader body, ClientHello& h) {
  Reader list(Bytes{});
  return body.Prefixed8(list) && body.empty() && ReadU16List(list, h.supported_versions);
}

// Two levels of prefixes: 00 03 02 68 32 is a list of three bytes holding the name "h2". Names are
// copied as raw bytes and need not be printable.
bool DecodeAlpn(Reader body, ClientHello& h) {
  Reader list(Bytes{});
  if (!body.Prefixed16(list) || !body.empty() || list.empty()) return false;
  while (!list.empty()) {
    Reader name(Bytes{});
    if (!list.Prefixed8(name) || name.empty()) return false;
    const Bytes b = name.rest();
    h.alpn.emplace_back(b.begin(), b.end());
  }
  return true;
}

// An empty list is accepted here, unlike in the other list decoders: a TLS 1.3 client may send no
// shares and let the server pick a group by HelloRetryRequest.
bool DecodeKeyShare(Reader body, ClientHello& h) {
  Reader list(Bytes{});
  if (!body.Prefixed16(list) || !body.empty()) return false;
  while (!list.empty()) {
    KeyShareEntry e;
    Reader key(Bytes{});
    if (!list.U16(e.group) || !list.Prefixed16(key) || key.empty()) return false;
    const Bytes b = key.rest();
    e.key.assign(b.begin(), b.end());
    h.key_shares.push_back(std::move(e));
  }
  return true;
}

// Decodes the extensions whose contents the fingerprints and checks need. Extensions that
// carry nothing must be empty.
bool DecodeExtension(const HelloExtension& ext, ClientHello& h) {
  // Decoders take the reader by value, so each advances its own copy of the cursor.
  const Reader body(ext.body);
  switch (ext.type) {
    case kExtServerName: return DecodeServerName(body, h);
    case kExtSupportedGroups: return DecodeU16Vector(body, h.supported_groups);
    case kExtEcPointFormats: return DecodeU8Vector(body, h.ec_point_formats);
    case kExtSignatureAlgorithms: return DecodeU16Vector(body, h.signature_algorithms);
    case kExtAlpn: return DecodeAlpn(body, h);
    case kExtSupportedVersions: return DecodeSupportedVersions(body, h);
    case kExtPskKeyExchangeModes: return DecodeU8Vector(body, h.psk_key_exchange_modes);
    case kExtKeyShare: return DecodeKeyShare(body, h);
    case kExtEncryptThenMac:
    case kExtExtendedMasterSecret:
    case kExtPostHandshakeAuth: return body.empty();
    // Other types, GREASE included, pass unread; their bytes remain available through
    // ClientHello::extensions.
    default: return true;
  }
}

core::Status ParseExtensions(Reader& r, ClientHello& h) {
  if (r.empty()) return {};  // a hello without an extensions block is legal
  Reader block(Bytes{});
  // The block is the last field of a hello, so bytes after it are an error.
  if (!r.Prefixed16(block) || !r.empty()) return std::unexpected(Malformed("extensions block"));
  // Refusing repeats also protects the decoders, which append to their vectors, and Find, which
  // stops at the first match. GREASE types get no exemption, so two of them in one hello must
  // differ.
  std::set<std::uint16_t> seen;
  while (!block.empty()) {
    HelloExtension ext;
    Bytes body;
    std::uint16_t n = 0;
    if (!block.U16(ext.type) || !block.U16(n) || !block.Take(n, body)) {
      return std::unexpected(Malformed("extension header"));
    }
    if (!seen.insert(ext.type).second) {
      return core::Fail(fmt::format("client hello: extension {} appears twice",
                                    ExtensionName(ext.type)));
    }
    ext.body.assign(body.begin(), body.end());
    // Runs before the move below, since both the decoder and the error text read `ext`.
    if (!DecodeExtension(ext, h)) return std::unexpected(Malformed(ExtensionName(ext.type)));
    h.extensions.push_back(std::move(ext));
  }
  return {};
}

// Fields are read strictly in wire order, since each one starts where the previous ended. The
// length is passed in because the reader no longer covers the handshake header.
core::Result<ClientHello> ParseBody(Reader r, std::uint32_t message_length) {
  ClientHello h;
  h.message_length = message_length;
  Bytes random, session;
  std::uint8_t session_len = 0;
  // 32 is also the size of h.random, so the copy below fits exactly.
  if (!r.U16(h.legacy_version) || !r.Take(32, random)) return std::unexpected(Malformed("header"));
  std::copy(random.begin(), random.end(), h.random.begin());
  // The protocol caps a session id at 32 bytes, so a length of 33 fails even when 33 bytes follow.
  if (!r.U8(session_len) || session_len > 32 || !r.Take(session_len, session)) {
    return std::unexpected(Malformed("session id"));
  }
  h.session_id.assign(session.begin(), session.end());
  Reader suites(Bytes{});
  if (!r.Prefixed16(suites) || !ReadU16List(suites, h.cipher_suites)) {
    return std::unexpected(Malformed("cipher suites"));
  }
  Reader compression(Bytes{});
  if (!r.Prefixed8(compression) || !ReadU8List(compression, h.compression_methods)) {
    return std::unexpected(Malformed("compression methods"));
  }
  if (auto ok = ParseExtensions(r, h); !ok) return std::unexpected(ok.error());
  return h;
}

std::string Hex(std::span<const unsigned char> b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

// If OpenSSL refuses the digest, the result is an empty string and not an error, so a Ja3 can have
// its text but no md5.
std::string Digest(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) return {};
  return Hex({out, n});
}

// Keeps the order of the input, which matters to JA3 and to JA4's signature algorithms.
template <typename T>
std::vector<T> WithoutGrease(const std::vector<T>& v) {
  std::vector<T> out;
  std::copy_if(v.begin(), v.end(), std::back_inserter(out),
               [](T x) { return !IsGrease(static_cast<std::uint16_t>(x)); });
  return out;
}

// Four digits for every value: {0x2f, 0x1301} gives "002f,1301". An empty list gives an empty
// string, which the callers test for.
std::string Hex4List(const std::vector<std::uint16_t>& v) {
  std::vector<std::string> parts;
  for (auto x : v) parts.push_back(fmt::format("{:04x}", x));
  return fmt::format("{}", fmt::join(parts, ","));
}

// A TLS 1.3 hello carries 0x0303 in its legacy field and names 1.3 only in supported_versions, so
// the extension takes precedence. GREASE has to go first: 0x6a6a would otherwise beat 0x0304 as
// the maximum. A list of nothing but GREASE falls back to the legacy field.
std::string Ja4Version(const ClientHello& h) {
  std::uint16_t v = h.legacy_version;
  const auto versions = WithoutGrease(h.supported_versions);
  if (h.Find(kExtSupportedVersions) && !versions.empty()) {
    v = *std::max_element(versions.begin(), versions.end());
  }
  switch (v) {
    case 0x0304: return "13";
    case 0x0303: return "12";
    case 0x0302: return "11";
    case 0x0301: return "10";
    case 0x0300: return "s3";
    case 0x0002: return "s2";
    case 0xfeff: return "d1";
    case 0xfefd: return "d2";
    case 0xfefc: return "d3";
    default: return "00";
  }
}

// ASCII ranges spelled out, so the fingerprint does not depend on the locale as std::isalnum
// would.
bool IsAlnum(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Takes the first and last character of the first protocol, so "http/1.1" gives "h1". If either is
// not alphanumeric, the ends of the name's hex form are used: bytes 30 ab read "30ab" and give
// "3b".
std::string Ja4Alpn(const ClientHello& h) {
  if (h.alpn.empty() || h.alpn.front().empty()) return "00";
  const std::string& first = h.alpn.front();
  const auto a = static_cast<std::uint8_t>(first.front());
  const auto b = static_cast<std::uint8_t>(first.back());
  if (IsAlnum(a) && IsAlnum(b)) return {static_cast<char>(a), static_cast<char>(b)};
  const std::string hex =
      Hex({reinterpret_cast<const unsigned char*>(first.data()), first.size()});
  return {hex.front(), hex.back()};
}

// The cap keeps the field two digits wide: 5 gives "05" and 120 gives "99".
std::string Count2(std::size_t n) { return fmt::format("{:02d}", std::min<std::size_t>(n, 99)); }

// Twelve hex digits are the first six bytes of the hash. An empty list gets zeros, not the hash of
// an empty text.
std::string Truncated(const std::string& list) {
  if (list.empty()) return "000000000000";
  return Digest(EVP_sha256(), list).substr(0, 12);
}

struct Named {
  std::uint16_t value;
  const char* name;
};

// Lookup scans from the top and stops at the first match, so order is free but a value listed
// twice would show only its first name.
constexpr Named kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xc028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
    {0xc024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0x009f, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0x006b, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"},
    {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
    {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0x003d, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0x009e, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA"},
    {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0x00ff, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
};

// Covers more types than DecodeExtension does. These names also appear in parse errors, so
// renaming one changes error texts.
constexpr Named kExtensions[] = {
    {0, "server_name"},
    {1, "max_fragment_length"},
    {5, "status_request"},
    {10, "supported_groups"},
    {11, "ec_point_formats"},
    {13, "signature_algorithms"},
    {16, "application_layer_protocol_negotiation"},
    {18, "signed_certificate_timestamp"},
    {21, "padding"},
    {22, "encrypt_then_mac"},
    {23, "extended_master_secret"},
    {27, "compress_certificate"},
    {35, "session_ticket"},
    {41, "pre_shared_key"},
    {42, "early_data"},
    {43, "supported_versions"},
    {44, "cookie"},
    {45, "psk_key_exchange_modes"},
    {49, "post_handshake_auth"},
    {50, "signature_algorithms_cert"},
    {51, "key_share"},
    {57, "quic_transport_parameters"},
    {0x4469, "application_settings_old"},
    {0x44cd, "application_settings"},
    {0xfe0d, "encrypted_client_hello"},
    {0xff01, "renegotiation_info"},
};

constexpr Named kGroups[] = {
    {23, "secp256r1"}, {24, "secp384r1"}, {25, "secp521r1"}, {29, "x25519"},
    {30, "x448"},      {256, "ffdhe2048"}, {257, "ffdhe3072"}, {0x11ec, "X25519MLKEM768"},
};

constexpr Named kSchemes[] = {
    {0x0201, "rsa_pkcs1_sha1"},         {0x0203, "ecdsa_sha1"},
    {0x0401, "rsa_pkcs1_sha256"},       {0x0403, "ecdsa_secp256r1_sha256"},
    {0x0501, "rsa_pkcs1_sha384"},       {0x0503, "ecdsa_secp384r1_sha384"},
    {0x0601, "rsa_pkcs1_sha512"},       {0x0603, "ecdsa_secp521r1_sha512"},
    {0x0804, "rsa_pss_rsae_sha256"},    {0x0805, "rsa_pss_rsae_sha384"},
    {0x0806, "rsa_pss_rsae_sha512"},    {0x0807, "ed25519"},
    {0x0808, "ed448"},                  {0x0809, "rsa_pss_pss_sha256"},
    {0x080a, "rsa_pss_pss_sha384"},     {0x080b, "rsa_pss_pss_sha512"},
};

// DTLS versions are not listed, so 0xfefd prints as hex although Ja4Version maps it to "d2".
constexpr Named kVersions[] = {
    {0x0304, "TLS 1.3"}, {0x0303, "TLS 1.2"}, {0x0302, "TLS 1.1"},
    {0x0301, "TLS 1.0"}, {0x0300, "SSL 3.0"},
};

// The table is tried first, then the GREASE pattern, then plain hex, so each value yields some
// text: 0x1a1a gives "GREASE 0x1a1a". N is deduced from the table.
template <std::size_t N>
std::string Lookup(const Named (&table)[N], std::uint16_t v) {
  for (const Named& n : table) {
    if (n.value == v) return n.name;
  }
  if (IsGrease(v)) return fmt::format("GREASE 0x{:04x}", v);
  return fmt::format("0x{:04x}", v);
}

}  // namespace

// The pointer leads into `extensions` and dies with the hello or when that vector changes. Null
// means the extension was not sent, which differs from one sent with an empty body.
const HelloExtension* ClientHello::Find(std::uint16_t type) const {
  for (const HelloExtension& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

std::vector<std::uint16_t> ClientHello::ExtensionTypes() const {
  std::vector<std::uint16_t> out;
  for (const HelloExtension& e : extensions) out.push_back(e.type);
  return out;
}

core::Result<ClientHello> ParseClientHello(std::span<const std::uint8_t> message) {
  Reader r(message);
  std::uint8_t type = 0;
  std::uint32_t length = 0;
  Bytes body;
  if (!r.U8(type) || !r.U24(length)) return std::unexpected(Malformed("handshake header"));
  if (type != kClientHelloType) {
    return core::Fail(fmt::format("client hello: handshake message type {} is not 1", type));
  }
  // The length must match the input exactly: too few bytes fail here, extra ones on the next line.
  if (!r.Take(length, body)) return core::Fail("client hello: message is cut short");
  if (!r.empty()) return core::Fail("client hello: bytes after the message");
  // The four header bytes are counted in; a 24-bit length plus 4 cannot overflow 32 bits.
  return ParseBody(Reader(body), length + 4);
}

// Gathers fragments until `want` bytes are there. `want` grows once, when the handshake header is
// complete, and that header may itself be split over several records. The record version is read
// but not checked.
core::Result<ClientHello> ParseClientHelloRecords(std::span<const std::uint8_t> stream) {
  Reader r(stream);
  std::vector<std::uint8_t> message;
  std::size_t want = 4;  // the handshake header, then the whole message
  while (message.size() < want) {
    std::uint8_t content_type = 0;
    std::uint16_t version = 0, length = 0;
    Bytes fragment;
    if (!r.U8(content_type) || !r.U16(version) || !r.U16(length)) {
      return core::Fail("client hello: record header is cut short");
    }
    if (content_type != kHandshakeRecord) {
      return core::Fail(fmt::format("client hello: record type {} is not handshake (22)",
                                    content_type));
    }
    // Refusing empty records means each pass adds at least one byte.
    if (length == 0 || length > kMaxRecordFragment || !r.Take(length, fragment)) {
      return core::Fail("client hello: record length is out of range or cut short");
    }
    // Grows by bytes actually present, so a huge claimed length reserves no memory by itself.
    message.insert(message.end(), fragment.begin(), fragment.end());
    if (message.size() >= 4 && want == 4) {
      // For the header 01 00 01 02 the length is 258 and `want` becomes 262.
      want = 4 + (std::size_t{message[1]} << 16 | std::size_t{message[2]} << 8 | message[3]);
    }
  }
  // A record may carry the start of the next handshake message too; the hello ends at `want`.
  message.resize(want);
  // The message type is checked only here, after the whole message has been collected.
  return ParseClientHello(message);
}

// The mask tests the low half of both bytes, the comparison their equality. 0x0a1a passes the mask
// but fails the comparison.
bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

Ja3 ComputeJa3(const ClientHello& h) {
  const auto dec = [](const auto& v) { return fmt::format("{}", fmt::join(v, "-")); };
  std::vector<unsigned> formats(h.ec_point_formats.begin(), h.ec_point_formats.end());
  Ja3 j;
  // JA3 takes the legacy version, so a TLS 1.3 hello also starts with 771 (0x0303). An empty list
  // leaves its place between the commas empty.
  j.text = fmt::format("{},{},{},{},{}", h.legacy_version, dec(WithoutGrease(h.cipher_suites)),
                       dec(WithoutGrease(h.ExtensionTypes())),
                       dec(WithoutGrease(h.supported_groups)), dec(formats));
  j.md5 = Digest(EVP_md5(), j.text);
  return j;
}

// The first part counts all non-GREASE extensions, while the third leaves out server name and
// ALPN, which the first part already reflects. Suites and types are sorted, so a client that
// shuffles its extensions keeps its fingerprint; signature algorithms stay in the order sent.
Ja4 ComputeJa4(const ClientHello& h, HelloTransport transport) {
  const auto suites = WithoutGrease(h.cipher_suites);
  const auto types = WithoutGrease(h.ExtensionTypes());
  const auto schemes = WithoutGrease(h.signature_algorithms);
  const std::string a = fmt::format("{}{}{}{}{}{}", static_cast<char>(transport), Ja4Version(h),
                                    h.Find(kExtServerName) ? 'd' : 'i', Count2(suites.size()),
                                    Count2(types.size()), Ja4Alpn(h));
  auto sorted_suites = suites;
  std::sort(sorted_suites.begin(), sorted_suites.end());
  std::vector<std::uint16_t> sorted_types;
  std::copy_if(types.begin(), types.end(), std::back_inserter(sorted_types),
               [](std::uint16_t t) { return t != kExtServerName && t != kExtAlpn; });
  std::sort(sorted_types.begin(), sorted_types.end());

  const std::string b_list = Hex4List(sorted_suites);
  std::string c_list = Hex4List(sorted_types);
  // The underscore appears only with signature algorithms behind it. In a parsed hello these imply
  // extension 13 in the type list, so the hashed and raw lists agree; they can differ only for a
  // hello filled in by hand.
  if (!c_list.empty() && !schemes.empty()) c_list += "_" + Hex4List(schemes);
  std::string raw_c = Hex4List(sorted_types);
  if (!schemes.empty()) raw_c += "_" + Hex4List(schemes);
  return Ja4{.fingerprint = fmt::format("{}_{}_{}", a, Truncated(b_list), Truncated(c_list)),
             .raw = fmt::format("{}_{}_{}", a, b_list, raw_c)};
}

std::string CipherSuiteName(std::uint16_t suite) { return Lookup(kSuites, suite); }
std::string ExtensionName(std::uint16_t type) { return Lookup(kExtensions, type); }
std::string GroupName(std::uint16_t group) { return Lookup(kGroups, group); }
std::string SignatureSchemeName(std::uint16_t scheme) { return Lookup(kSchemes, scheme); }
std::string VersionName(std::uint16_t version) { return Lookup(kVersions, version); }

}  // namespace hushway::net
