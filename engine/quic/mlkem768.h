// ML-KEM-768 (FIPS 203), the post-quantum half of the TLS group X25519MLKEM768. The arithmetic
// is ours; OpenSSL's libcrypto supplies only SHA3 and SHAKE and the random bytes.
//
// The "Internal" functions take their randomness from the caller and exist for the known-answer
// tests; everything else draws fresh randomness. Encapsulation and decapsulation check their
// inputs (length, coefficient range, the stored key hash) and fail with a readable error.
// Decapsulation of a well-formed but wrong ciphertext does not fail: it returns a pseudo-random
// key derived from the secret z (implicit rejection), in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "engine/quic/secret_bytes.h"

namespace hushway::quic {

inline constexpr std::size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKem768SharedSecretSize = 32;
inline constexpr std::size_t kMlKem768SeedSize = 32;

using MlKem768Seed = std::span<const uint8_t, kMlKem768SeedSize>;
using MlKem768SharedSecret = SecretBytes<kMlKem768SharedSecretSize>;

struct MlKem768KeyPair {
  std::array<uint8_t, kMlKem768EncapsulationKeySize> ek{};  // public
  SecretBytes<kMlKem768DecapsulationKeySize> dk;
};

struct MlKem768Encapsulation {
  std::array<uint8_t, kMlKem768CiphertextSize> ciphertext{};  // goes to the key's owner
  MlKem768SharedSecret shared_secret;
};

// Deterministic key generation from the seeds d and z.
core::Result<MlKem768KeyPair> MlKem768KeyGenInternal(MlKem768Seed d, MlKem768Seed z);
core::Result<MlKem768KeyPair> MlKem768KeyGen();

// Encapsulates to `ek` with the message `m` as the randomness.
core::Result<MlKem768Encapsulation> MlKem768EncapsInternal(std::span<const uint8_t> ek,
                                                           MlKem768Seed m);
core::Result<MlKem768Encapsulation> MlKem768Encaps(std::span<const uint8_t> ek);

// Fails for malformed inputs (or a libcrypto failure); a wrong ciphertext of the right length
// yields the implicit-rejection key instead.
core::Result<MlKem768SharedSecret> MlKem768Decaps(std::span<const uint8_t> dk,
                                                  std::span<const uint8_t> ciphertext);

}  // namespace hushway::quic
