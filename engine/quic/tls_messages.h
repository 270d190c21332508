// Parsers for the TLS 1.3 handshake messages a QUIC client receives: ServerHello (and
// HelloRetryRequest), EncryptedExtensions, Certificate, CompressedCertificate (brotli),
// CertificateVerify and Finished. Each takes the message body (after the 4-byte handshake
// header) and either returns the fields or fails with the alert TLS prescribes and a text that
// says what was wrong. They never read outside their input; what is legal given the client's
// own offer is checked by the handshake, not here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace hushway::quic {

// TLS alert descriptions.
namespace alert {
inline constexpr uint8_t kUnexpectedMessage = 10;
inline constexpr uint8_t kHandshakeFailure = 40;
inline constexpr uint8_t kBadCertificate = 42;
inline constexpr uint8_t kUnsupportedCertificate = 43;
inline constexpr uint8_t kCertificateRevoked = 44;
inline constexpr uint8_t kCertificateExpired = 45;
inline constexpr uint8_t kCertificateUnknown = 46;
inline constexpr uint8_t kIllegalParameter = 47;
inline constexpr uint8_t kUnknownCa = 48;
inline constexpr uint8_t kDecodeError = 50;
inline constexpr uint8_t kDecryptError = 51;
inline constexpr uint8_t kProtocolVersion = 70;
inline constexpr uint8_t kInternalError = 80;
inline constexpr uint8_t kMissingExtension = 109;
inline constexpr uint8_t kUnsupportedExtension = 110;
inline constexpr uint8_t kNoApplicationProtocol = 120;
}  // namespace alert

// A handshake failure: the alert to send and the error for people. Bad transport parameters
// are a QUIC error rather than a TLS one and are marked as such.
struct TlsFailure {
  uint8_t alert = alert::kInternalError;
  core::Error error{""};
  bool transport_parameters = false;
};

template <typename T>
using TlsResult = std::expected<T, TlsFailure>;
using TlsStatus = std::expected<void, TlsFailure>;

std::unexpected<TlsFailure> TlsFail(uint8_t alert, std::string text);

// Handshake message types.
namespace hs {
inline constexpr uint8_t kClientHello = 1;
inline constexpr uint8_t kServerHello = 2;
inline constexpr uint8_t kNewSessionTicket = 4;
inline constexpr uint8_t kEndOfEarlyData = 5;
inline constexpr uint8_t kEncryptedExtensions = 8;
inline constexpr uint8_t kCertificate = 11;
inline constexpr uint8_t kCertificateRequest = 13;
inline constexpr uint8_t kCertificateVerify = 15;
inline constexpr uint8_t kFinished = 20;
inline constexpr uint8_t kKeyUpdate = 24;
inline constexpr uint8_t kCompressedCertificate = 25;
inline constexpr uint8_t kMessageHash = 254;
}  // namespace hs

// Limits on what a server may make the client hold.
inline constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;
inline constexpr std::size_t kMaxCertificates = 16;

struct Extension {
  uint16_t type = 0;
  std::span<const uint8_t> body;  // points into the parsed message
};

struct ServerHello {
  bool retry_request = false;  // a HelloRetryRequest
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  uint16_t cipher_suite = 0;
  std::vector<uint16_t> extension_types;  // in the order sent
  // ServerHello: the server's share. HelloRetryRequest: the group it wants (key empty).
  uint16_t key_share_group = 0;
  std::vector<uint8_t> key_share;
  bool has_key_share = false;
  std::vector<uint8_t> cookie;  // HelloRetryRequest only
};
TlsResult<ServerHello> ParseServerHello(std::span<const uint8_t> body);

struct EncryptedExtensions {
  std::vector<uint16_t> extension_types;  // in the order sent
  std::optional<std::string> alpn;
  std::optional<std::vector<uint8_t>> transport_params;
};
TlsResult<EncryptedExtensions> ParseEncryptedExtensions(std::span<const uint8_t> body);

struct CertificateMessage {
  std::vector<std::vector<uint8_t>> chain;  // DER, leaf first
};
TlsResult<CertificateMessage> ParseCertificate(std::span<const uint8_t> body);

// The Certificate body inside a CompressedCertificate, decompressed; only brotli is accepted
// because it is all the client offers.
TlsResult<std::vector<uint8_t>> DecompressCertificate(std::span<const uint8_t> body);

struct CertificateVerify {
  uint16_t algorithm = 0;
  std::vector<uint8_t> signature;
};
TlsResult<CertificateVerify> ParseCertificateVerify(std::span<const uint8_t> body);

// The verify_data, which must have the suite's hash length.
TlsResult<std::vector<uint8_t>> ParseFinished(std::span<const uint8_t> body,
                                              std::size_t hash_length);

}  // namespace hushway::quic
