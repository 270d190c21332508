// The TLS 1.3 key schedule pieces the QUIC handshake needs, on libcrypto: the three cipher
// suites, their hash, HKDF-Extract, HKDF-Expand-Label ("tls13 " labels), HMAC, and QUIC's
// packet protection keys ("quic key", "quic iv", "quic hp", "quic ku") including the Initial
// secrets derived from the client's destination connection id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/quic/secret_buffer.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;

namespace hushway::quic {

enum class Aead { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

struct CipherSuite {
  uint16_t id;
  const char* name;
  Aead aead;
  std::size_t key_length;
  std::size_t hash_length;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*aead_cipher)();
  const EVP_CIPHER* (*hp_cipher)();  // AES-ECB or ChaCha20 for header protection
};

inline constexpr std::size_t kAeadTagLength = 16;
inline constexpr std::size_t kAeadNonceLength = 12;

// The suite for a TLS id; nullptr for any other id.
const CipherSuite* FindCipherSuite(uint16_t id);
// TLS_AES_128_GCM_SHA256, which protects Initial packets.
const CipherSuite& InitialSuite();

std::vector<uint8_t> Hash(const CipherSuite& suite, std::span<const uint8_t> data);
std::vector<uint8_t> Hmac(const CipherSuite& suite, std::span<const uint8_t> key,
                          std::span<const uint8_t> data);
SecretBuffer HkdfExtract(const CipherSuite& suite, std::span<const uint8_t> salt,
                         std::span<const uint8_t> ikm);
SecretBuffer HkdfExpandLabel(const CipherSuite& suite, std::span<const uint8_t> secret,
                             std::string_view label, std::span<const uint8_t> context,
                             std::size_t length);

// The keys that protect one direction of QUIC packets under a traffic secret.
struct PacketKeys {
  SecretBuffer key;
  SecretBuffer iv;
  SecretBuffer hp;
};
PacketKeys DerivePacketKeys(const CipherSuite& suite, std::span<const uint8_t> secret);
// The next generation's secret after a key update.
SecretBuffer NextTrafficSecret(const CipherSuite& suite, std::span<const uint8_t> secret);

struct InitialSecrets {
  SecretBuffer client;
  SecretBuffer server;
};
// QUIC version 1's Initial secrets for the client's first destination connection id.
InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> client_dcid);

}  // namespace hushway::quic
