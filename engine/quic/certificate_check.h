// The two certificate checks of the QUIC handshake: the server's chain against the system's
// trusted roots for the server's name (or the caller's pin check instead, or nothing), and the
// CertificateVerify signature, which proves the server holds the leaf's key and is checked in
// every mode.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/quic/tls_messages.h"

namespace hushway::quic {

using CertificateChain = std::vector<std::vector<uint8_t>>;  // DER, leaf first

// How the chain is judged. The roots are the system's (net::AddSystemRoots), read at each
// check.
struct CertificatePolicy {
  bool insecure = false;  // no chain check at all
  // When set, it alone decides, on the leaf: the key CertificateVerify proves. The rest of the
  // chain is the server's to choose, so a pin on it would prove nothing.
  std::function<core::Status(std::span<const uint8_t> leaf)> pin_check;
};

// `server_name` is a host name or an IP literal; it must be what the leaf names.
TlsStatus CheckServerChain(const CertificatePolicy& policy, std::string_view server_name,
                           const CertificateChain& chain);

// Checks the server's signature over `transcript_hash` with the leaf's key. The algorithm must
// be one the client offered and one TLS 1.3 allows for handshake signatures, and it must fit
// the key.
TlsStatus CheckCertificateVerify(std::span<const uint8_t> leaf_der, uint16_t algorithm,
                                 std::span<const uint8_t> signature,
                                 std::span<const uint8_t> transcript_hash,
                                 std::span<const uint16_t> offered_algorithms);

}  // namespace hushway::quic
