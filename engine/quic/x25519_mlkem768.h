// The client side of the TLS 1.3 hybrid key exchange X25519MLKEM768 (group 0x11ec). The client
// share is the ML-KEM-768 encapsulation key followed by an X25519 public key; the server answers
// with an ML-KEM-768 ciphertext followed by its X25519 public key; the shared secret is the
// ML-KEM secret followed by the X25519 secret (ML-KEM first, unlike other hybrids).
//
// Finish fails for a server share of the wrong length and for an X25519 result of all zeros
// (the TLS layer answers both with illegal_parameter); any other failure is local.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "engine/quic/mlkem768.h"
#include "engine/quic/secret_bytes.h"

namespace hushway::quic {

inline constexpr uint16_t kX25519MlKem768Group = 0x11ec;
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kX25519MlKem768ClientShareSize =
    kMlKem768EncapsulationKeySize + kX25519KeySize;
inline constexpr std::size_t kX25519MlKem768ServerShareSize =
    kMlKem768CiphertextSize + kX25519KeySize;
inline constexpr std::size_t kX25519MlKem768SecretSize = kMlKem768SharedSecretSize + kX25519KeySize;

using X25519MlKem768Secret = SecretBytes<kX25519MlKem768SecretSize>;

// One key exchange: Generate() makes both key pairs, share() goes into the ClientHello, Finish()
// takes the ServerHello's share. The private keys are wiped when the object goes away.
class X25519MlKem768Client {
 public:
  static core::Result<X25519MlKem768Client> Generate();

  std::span<const uint8_t, kX25519MlKem768ClientShareSize> share() const { return share_; }

  core::Result<X25519MlKem768Secret> Finish(std::span<const uint8_t> server_share) const;

 private:
  X25519MlKem768Client() = default;

  std::array<uint8_t, kX25519MlKem768ClientShareSize> share_{};
  SecretBytes<kMlKem768DecapsulationKeySize> mlkem_dk_;
  SecretBytes<kX25519KeySize> x25519_private_;
};

}  // namespace hushway::quic
