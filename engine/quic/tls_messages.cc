/*
 * Turns the bodies of a server's handshake messages into structs that own their data. Each parser
 * walks its input with a ByteReader, takes length-prefixed parts as nested readers, and requires
 * each to be used up where nothing may follow. ServerHello and EncryptedExtensions first pass
 * through ReadExtensions, which splits the block into views of the input, and then handle each
 * type in a switch. A compressed certificate takes two steps: the output of DecompressCertificate
 * is a body for ParseCertificate. Failures are built by TlsFail, and no state is kept between
 * calls.
 */
#include "engine/quic/tls_messages.h"

#include <brotli/decode.h>

#include <algorithm>

#include <fmt/format.h>

#include "engine/quic/byte_reader.h"
#include "engine/quic/profile.h"

namespace hushway::quic {
namespace {

// SHA-256("HelloRetryRequest"), the random that marks a HelloRetryRequest.
constexpr std::array<uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// TLS 1.3 keeps the TLS 1.2 number in this field for old middleboxes; the real version is in
// supported_versions.
constexpr uint16_t kLegacyVersion = 0x0303;
constexpr uint16_t kBrotliAlgorithm = 0x0002;

// For input whose structure does not hold. Checks on a well-formed but unacceptable value call
// TlsFail with their own alert. The std::unexpected return converts to a TlsResult of any type, so
// callers can return it directly.
std::unexpected<TlsFailure> Malformed(std::string_view message, std::string_view what) {
  return TlsFail(alert::kDecodeError, fmt::format("tls: malformed {}: {}", message, what));
}

// The extension block of a message: types not repeated, each body inside the block.
TlsResult<std::vector<Extension>> ReadExtensions(ByteReader& r, std::string_view message) {
  ByteReader block;
  if (!r.Prefixed16(block)) return Malformed(message, "extension block");
  // The extension block is the last field of the messages that use this function, so leftover
  // bytes mean the framing is wrong.
  if (!r.empty()) return Malformed(message, "bytes after the extensions");
  std::vector<Extension> out;
  while (!block.empty()) {
    Extension e;
    ByteReader body;
    if (!block.U16(e.type) || !block.Prefixed16(body)) return Malformed(message, "extension");
    // A view, not a copy: it is valid only while the message bytes are, so parsers copy out what
    // they keep.
    e.body = body.rest();
    for (const Extension& seen : out) {
      if (seen.type == e.type) {
        return TlsFail(alert::kIllegalParameter,
                       fmt::format("tls: {} repeats extension {:#06x}", message, e.type));
      }
    }
    out.push_back(e);
  }
  return out;
}

// For a type that has no place in the given message. Types that are legal there but may not have
// been offered are left to the caller, through extension_types.
std::unexpected<TlsFailure> Unsupported(std::string_view message, uint16_t type) {
  return TlsFail(alert::kUnsupportedExtension,
                 fmt::format("tls: {} carries extension {:#06x}, which the client did not offer",
                             message, type));
}

// Reads one extension into sh. The caller must have set sh.retry_request already, since it decides
// the form of key_share and whether a cookie is allowed.
TlsStatus ReadServerHelloExtension(const Extension& e, ServerHello& sh) {
  const char* what = sh.retry_request ? "HelloRetryRequest" : "ServerHello";
  ByteReader r(e.body);
  switch (e.type) {
    case ext::kSupportedVersions: {
      uint16_t version = 0;
      if (!r.U16(version) || !r.empty()) return Malformed(what, "supported_versions");
      if (version != kTls13) {
        return TlsFail(alert::kIllegalParameter,
                       fmt::format("tls: the server chose version {:#06x}, not TLS 1.3", version));
      }
      return {};
    }
    case ext::kKeyShare: {
      sh.has_key_share = true;
      // A HelloRetryRequest names a group and sends no key, so the body must be exactly 2 bytes
      // and sh.key_share stays empty.
      if (sh.retry_request) {
        if (!r.U16(sh.key_share_group) || !r.empty()) return Malformed(what, "key_share");
        return {};
      }
      ByteReader key;
      // The key must not be empty, but its length is not compared with the group here.
      if (!r.U16(sh.key_share_group) || !r.Prefixed16(key) || !r.empty() || key.empty()) {
        return Malformed(what, "key_share");
      }
      sh.key_share.assign(key.rest().begin(), key.rest().end());
      return {};
    }
    case ext::kCookie: {
      ByteReader cookie;
      if (!sh.retry_request) return Unsupported(what, e.type);
      if (!r.Prefixed16(cookie) || !r.empty() || cookie.empty()) return Malformed(what, "cookie");
      sh.cookie.assign(cookie.rest().begin(), cookie.rest().end());
      return {};
    }
    default:
      return Unsupported(what, e.type);
  }
}

// Keeps the types in the order sent, so they can still be compared with the client's offer once
// the views are gone.
std::vector<uint16_t> Types(const std::vector<Extension>& exts) {
  std::vector<uint16_t> out;
  for (const Extension& e : exts) out.push_back(e.type);
  return out;
}

}  // namespace

// Leaves transport_parameters at its default of false, so a failure made here counts as a TLS one.
std::unexpected<TlsFailure> TlsFail(uint8_t alert, std::string text) {
  return std::unexpected(TlsFailure{alert, core::Error(std::move(text))});
}

TlsResult<ServerHello> ParseServerHello(std::span<const uint8_t> body) {
  ByteReader r(body);
  ServerHello sh;
  uint16_t version = 0;
  std::span<const uint8_t> random;
  ByteReader session;
  uint8_t compression = 0;
  // The reads run left to right in wire order and stop at the first that fails, so the order of
  // these operands is the message layout.
  if (!r.U16(version) || !r.Bytes(32, random) || !r.Prefixed8(session) ||
      !r.U16(sh.cipher_suite) || !r.U8(compression)) {
    return Malformed("ServerHello", "fixed fields");
  }
  std::copy(random.begin(), random.end(), sh.random.begin());
  // Must be settled before the extensions are read, because they are parsed differently for a
  // retry; it also picks the message name used in errors.
  sh.retry_request = sh.random == kHelloRetryRandom;
  const char* what = sh.retry_request ? "HelloRetryRequest" : "ServerHello";
  if (version != kLegacyVersion) {
    return TlsFail(alert::kProtocolVersion,
                   fmt::format("tls: {} has legacy version {:#06x}", what, version));
  }
  // The 1-byte length could claim up to 255 bytes, but TLS allows a session id of at most 32.
  if (session.remaining() > 32) return Malformed(what, "session id longer than 32 bytes");
  sh.session_id.assign(session.rest().begin(), session.rest().end());
  if (compression != 0) {
    return TlsFail(alert::kIllegalParameter,
                   fmt::format("tls: {} chose compression method {}", what, compression));
  }
  auto exts = ReadExtensions(r, what);
  if (!exts) return std::unexpected(exts.error());
  bool has_version = false;
  for (const Extension& e : *exts) {
    if (auto ok = ReadServerHelloExtension(e, sh); !ok) return std::unexpected(ok.error());
    // Only presence is recorded; a version other than TLS 1.3 has already failed in the call
    // above.
    has_version = has_version || e.type == ext::kSupportedVersions;
  }
  sh.extension_types = Types(*exts);
  if (!has_version) {
    return TlsFail(alert::kProtocolVersion,
                   fmt::format("tls: {} has no supported_versions; the server does not speak "
                               "TLS 1.3",
                               what));
  }
  if (!sh.has_key_share) {
    return TlsFail(alert::kMissingExtension, fmt::format("tls: {} has no key_share", what));
  }
  return sh;
}

// Checks the form of each known extension but keeps only the ALPN name, the transport parameters
// and the list of types.
TlsResult<EncryptedExtensions> ParseEncryptedExtensions(std::span<const uint8_t> body) {
  constexpr std::string_view kWhat = "EncryptedExtensions";
  ByteReader r(body);
  auto exts = ReadExtensions(r, kWhat);
  if (!exts) return std::unexpected(exts.error());
  EncryptedExtensions ee;
  ee.extension_types = Types(*exts);
  for (const Extension& e : *exts) {
    ByteReader b(e.body);
    switch (e.type) {
      case ext::kServerName:
        // A server only acknowledges the name it was sent, so this body carries nothing.
        if (!b.empty()) return Malformed(kWhat, "server_name is not empty");
        break;
      case ext::kSupportedGroups: {
        ByteReader list;
        // The list is checked and then dropped. Groups take 2 bytes each, so a list of 4 bytes
        // passes and one of 3 is malformed.
        if (!b.Prefixed16(list) || !b.empty() || list.empty() || list.remaining() % 2 != 0) {
          return Malformed(kWhat, "supported_groups");
        }
        break;
      }
      case ext::kAlpn: {
        ByteReader list, name;
        // For "h3" the body is 00 03 02 68 33. A second name would leave bytes in list after the
        // first read and is refused.
        if (!b.Prefixed16(list) || !b.empty() || !list.Prefixed8(name) || !list.empty() ||
            name.empty()) {
          return Malformed(kWhat, "ALPN must name exactly one protocol");
        }
        ee.alpn = std::string(name.rest().begin(), name.rest().end());
        break;
      }
      case ext::kQuicTransportParameters:
        // Kept as raw bytes for the caller to decode. An empty extension still sets the optional,
        // so it differs from an absent one.
        ee.transport_params.emplace(e.body.begin(), e.body.end());
        break;
      case ext::kApplicationSettingsOld:
      case ext::kApplicationSettings:
      case ext::kEncryptedClientHello:
        // The server's settings and ECH retry configurations: answers to what a browser
        // offers, used by nothing here. Whether they were offered is the client's to judge.
        break;
      default:
        return Unsupported(kWhat, e.type);
    }
  }
  return ee;
}

TlsResult<CertificateMessage> ParseCertificate(std::span<const uint8_t> body) {
  constexpr std::string_view kWhat = "Certificate";
  ByteReader r(body);
  ByteReader context, list;
  if (!r.Prefixed8(context) || !r.Prefixed24(list) || !r.empty()) {
    return Malformed(kWhat, "framing");
  }
  // A request context answers a CertificateRequest, which a server never receives, so it must be
  // empty.
  if (!context.empty()) {
    return TlsFail(alert::kIllegalParameter, "tls: the server's Certificate has a request context");
  }
  CertificateMessage msg;
  while (!list.empty()) {
    ByteReader cert, exts;
    if (!list.Prefixed24(cert) || cert.empty() || !list.Prefixed16(exts)) {
      return Malformed(kWhat, "certificate entry");
    }
    if (!exts.empty()) {
      // Status and SCT responses come only when asked for, and the client asks for neither.
      uint16_t type = 0;
      // The type is read only to name it in the error; a non-empty block is refused whatever it
      // holds.
      exts.U16(type);
      return Unsupported("Certificate entry", type);
    }
    // Tested before the entry is added, so 16 certificates pass and the 17th fails.
    if (msg.chain.size() == kMaxCertificates) {
      return TlsFail(alert::kBadCertificate,
                     fmt::format("tls: the server's chain has more than {} certificates",
                                 kMaxCertificates));
    }
    msg.chain.emplace_back(cert.rest().begin(), cert.rest().end());
  }
  if (msg.chain.empty()) return Malformed(kWhat, "the server sent no certificate");
  return msg;
}

// Returns a Certificate body still to be parsed; its contents are not checked here.
TlsResult<std::vector<uint8_t>> DecompressCertificate(std::span<const uint8_t> body) {
  constexpr std::string_view kWhat = "CompressedCertificate";
  ByteReader r(body);
  uint16_t algorithm = 0;
  uint32_t length = 0;
  ByteReader compressed;
  if (!r.U16(algorithm) || !r.U24(length) || !r.Prefixed24(compressed) || !r.empty() ||
      compressed.empty()) {
    return Malformed(kWhat, "framing");
  }
  if (algorithm != kBrotliAlgorithm) {
    return TlsFail(alert::kIllegalParameter,
                   fmt::format("tls: the server compressed its certificate with algorithm {}, "
                               "which the client did not offer",
                               algorithm));
  }
  // The claimed length is checked before the buffer is allocated. Its 3 bytes could ask for
  // 16,777,215 bytes, while the limit is 262,144.
  if (length == 0 || length > kMaxHandshakeMessage) {
    return TlsFail(alert::kBadCertificate,
                   fmt::format("tls: the compressed certificate claims {} bytes", length));
  }
  std::vector<uint8_t> out(length);
  std::size_t decoded = out.size();
  const auto in = compressed.rest();
  // decoded goes in as the buffer's size and comes back as the bytes written. Output longer than
  // claimed does not fit and fails in the decoder; shorter output is caught by the comparison.
  if (BrotliDecoderDecompress(in.size(), in.data(), &decoded, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != length) {
    return TlsFail(alert::kBadCertificate,
                   "tls: the compressed certificate does not decompress to its stated length");
  }
  return out;
}

// Only splits the message. Whether the algorithm was offered and the signature verifies is not
// decided here.
TlsResult<CertificateVerify> ParseCertificateVerify(std::span<const uint8_t> body) {
  ByteReader r(body);
  CertificateVerify cv;
  ByteReader signature;
  if (!r.U16(cv.algorithm) || !r.Prefixed16(signature) || !r.empty() || signature.empty()) {
    return Malformed("CertificateVerify", "framing");
  }
  cv.signature.assign(signature.rest().begin(), signature.rest().end());
  return cv;
}

TlsResult<std::vector<uint8_t>> ParseFinished(std::span<const uint8_t> body,
                                              std::size_t hash_length) {
  // The length depends on the suite's hash, 32 bytes for SHA-256 and 48 for SHA-384. The value
  // itself is not compared here.
  if (body.size() != hash_length) {
    return Malformed("Finished", fmt::format("verify_data of {} bytes, not {}", body.size(),
                                             hash_length));
  }
  return std::vector<uint8_t>(body.begin(), body.end());
}

}  // namespace hushway::quic
