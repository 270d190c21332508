#include "engine/quic/key_schedule.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/log.h"
#include "engine/quic/byte_writer.h"

namespace hushway::quic {
namespace {

constexpr CipherSuite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", Aead::kAes128Gcm, 16, 32, EVP_sha256, EVP_aes_128_gcm,
     EVP_aes_128_ecb},
    {0x1302, "TLS_AES_256_GCM_SHA384", Aead::kAes256Gcm, 32, 48, EVP_sha384, EVP_aes_256_gcm,
     EVP_aes_256_ecb},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", Aead::kChaCha20Poly1305, 32, 32, EVP_sha256,
     EVP_chacha20_poly1305, EVP_chacha20},
};

constexpr std::array<uint8_t, 20> kInitialSaltV1 = {
    0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// Hashing and HMAC fail only on allocation failure inside libcrypto; there is no way on.
[[noreturn]] void CryptoFailed(const char* what) {
  core::logf("quic: libcrypto failed in {}", what);
  std::abort();
}

}  // namespace

const CipherSuite* FindCipherSuite(uint16_t id) {
  for (const CipherSuite& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const CipherSuite& InitialSuite() { return kSuites[0]; }

std::vector<uint8_t> Hash(const CipherSuite& suite, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(suite.hash_length);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, suite.md(), nullptr) != 1 ||
      n != out.size()) {
    CryptoFailed("hash");
  }
  return out;
}

std::vector<uint8_t> Hmac(const CipherSuite& suite, std::span<const uint8_t> key,
                          std::span<const uint8_t> data) {
  std::vector<uint8_t> out(suite.hash_length);
  unsigned int n = 0;
  static const uint8_t kEmpty = 0;
  if (HMAC(suite.md(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n) == nullptr ||
      n != out.size()) {
    CryptoFailed("hmac");
  }
  return out;
}

SecretBuffer HkdfExtract(const CipherSuite& suite, std::span<const uint8_t> salt,
                         std::span<const uint8_t> ikm) {
  const std::vector<uint8_t> zeros(suite.hash_length, 0);
  std::vector<uint8_t> prk = Hmac(suite, salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
  SecretBuffer out(prk);
  WipeBytes(prk);
  return out;
}

SecretBuffer HkdfExpandLabel(const CipherSuite& suite, std::span<const uint8_t> secret,
                             std::string_view label, std::span<const uint8_t> context,
                             std::size_t length) {
  ByteWriter info;
  info.U16(length);
  info.Prefixed(1, [&] {
    info.Text("tls13 ");
    info.Text(label);
  });
  info.Prefixed(1, [&] { info.Bytes(context); });

  // HKDF-Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  SecretBuffer out(length);
  std::vector<uint8_t> block;
  std::size_t done = 0;
  for (uint8_t i = 1; done < length; ++i) {
    std::vector<uint8_t> input = block;
    input.insert(input.end(), info.bytes().begin(), info.bytes().end());
    input.push_back(i);
    WipeBytes(block);
    block = Hmac(suite, secret, input);
    WipeBytes(input);
    const std::size_t n = std::min(block.size(), length - done);
    std::copy_n(block.begin(), n, out.data() + done);
    done += n;
  }
  WipeBytes(block);
  return out;
}

PacketKeys DerivePacketKeys(const CipherSuite& suite, std::span<const uint8_t> secret) {
  return PacketKeys{
      HkdfExpandLabel(suite, secret, "quic key", {}, suite.key_length),
      HkdfExpandLabel(suite, secret, "quic iv", {}, kAeadNonceLength),
      HkdfExpandLabel(suite, secret, "quic hp", {}, suite.key_length),
  };
}

SecretBuffer NextTrafficSecret(const CipherSuite& suite, std::span<const uint8_t> secret) {
  return HkdfExpandLabel(suite, secret, "quic ku", {}, suite.hash_length);
}

InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> client_dcid) {
  const CipherSuite& suite = InitialSuite();
  const SecretBuffer initial = HkdfExtract(suite, kInitialSaltV1, client_dcid);
  return InitialSecrets{
      HkdfExpandLabel(suite, initial.span(), "client in", {}, suite.hash_length),
      HkdfExpandLabel(suite, initial.span(), "server in", {}, suite.hash_length),
  };
}

}  // namespace hushway::quic
