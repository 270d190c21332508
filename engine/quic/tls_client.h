// The client side of the TLS 1.3 handshake inside QUIC, written on libcrypto so that the
// ClientHello can be the profile's to the byte. It takes handshake bytes per encryption level
// (QUIC's CRYPTO frames), and gives back handshake bytes to send, traffic secrets and the
// server's transport parameters through a HandshakeHost.
//
// Supported: ServerHello with x25519, secp256r1, secp384r1 or X25519MLKEM768; one
// HelloRetryRequest; EncryptedExtensions (ALPN and transport parameters required); Certificate
// or CompressedCertificate (brotli); CertificateVerify; Finished both ways. Not supported:
// resumption, early data, client certificates. Every malformed or unexpected message fails the
// handshake with the alert TLS prescribes; after a failure every call returns that failure.
//
// Not thread-safe: the QUIC connection calls it under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/quic/certificate_check.h"
#include "engine/quic/client_hello_writer.h"
#include "engine/quic/key_schedule.h"
#include "engine/quic/key_share.h"
#include "engine/quic/profile.h"
#include "engine/quic/tls_messages.h"

namespace hushway::quic {

enum class EncryptionLevel { kInitial = 0, kHandshake = 1, kApplication = 2 };

// What the handshake needs from the transport. A failed call fails the handshake with
// internal_error, or for the transport parameters with a transport parameter error.
class HandshakeHost {
 public:
  virtual ~HandshakeHost() = default;
  virtual core::Status SendHandshake(EncryptionLevel level, std::span<const uint8_t> data) = 0;
  // Keys for Handshake or Application level: the server's secret reads, the client's writes.
  virtual core::Status InstallKeys(EncryptionLevel level, const CipherSuite& suite,
                                   std::span<const uint8_t> server_secret,
                                   std::span<const uint8_t> client_secret) = 0;
  virtual core::Status PeerTransportParams(std::span<const uint8_t> params) = 0;
};

struct TlsClientOptions {
  const Profile* profile = nullptr;
  std::string server_name;
  std::vector<std::string> alpn;
  std::vector<uint8_t> transport_params;  // the client's, encoded
  CertificatePolicy certificates;
};

class TlsClient {
 public:
  // Makes the key shares and the hello; sends nothing yet. `host` must outlive the client.
  static core::Result<std::unique_ptr<TlsClient>> Create(TlsClientOptions options,
                                                         HandshakeHost* host);

  // Sends the first ClientHello at the Initial level.
  TlsStatus Start();
  // Takes CRYPTO data of one level, in order.
  TlsStatus Receive(EncryptionLevel level, std::span<const uint8_t> data);

  bool complete() const { return state_ == State::kComplete; }
  bool retried() const { return retried_; }
  const std::string& alpn() const { return alpn_; }
  uint16_t cipher_suite() const { return suite_ ? suite_->id : 0; }
  uint16_t group() const { return group_; }
  const CertificateChain& peer_chain() const { return chain_; }

 private:
  enum class State {
    kStart,
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kComplete,
    kFailed,
  };

  TlsClient(TlsClientOptions options, HandshakeHost* host, ClientHelloWriter writer)
      : options_(std::move(options)), host_(host), writer_(std::move(writer)) {}

  TlsStatus Process(EncryptionLevel level, uint8_t type, std::span<const uint8_t> message);
  TlsStatus OnServerHello(std::span<const uint8_t> message);
  TlsStatus OnHelloRetryRequest(const ServerHello& hrr, std::span<const uint8_t> message);
  TlsStatus OnEncryptedExtensions(std::span<const uint8_t> message);
  TlsStatus OnCertificate(uint8_t type, std::span<const uint8_t> message);
  TlsStatus OnCertificateVerify(std::span<const uint8_t> message);
  TlsStatus OnFinished(std::span<const uint8_t> message);
  TlsStatus CheckSuite(uint16_t suite, std::string_view message);
  TlsStatus Send(EncryptionLevel level, std::vector<uint8_t> message);
  std::vector<uint8_t> TranscriptHash() const;

  TlsClientOptions options_;
  HandshakeHost* host_;
  ClientHelloWriter writer_;
  State state_ = State::kStart;
  std::optional<TlsFailure> failure_;

  std::vector<KeyShare> shares_;
  std::vector<uint8_t> transcript_;  // every handshake message so far, as sent and received
  std::array<std::vector<uint8_t>, 3> pending_;  // partial messages per level
  const CipherSuite* suite_ = nullptr;
  uint16_t group_ = 0;
  bool retried_ = false;
  SecretBuffer handshake_secret_;
  SecretBuffer client_handshake_secret_;
  SecretBuffer server_handshake_secret_;
  std::string alpn_;
  CertificateChain chain_;
};

}  // namespace hushway::quic
