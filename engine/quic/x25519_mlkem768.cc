/*
 * Makes the client's share from two fresh key pairs and later turns the server's share into one
 * joined secret. Generate stores both private keys beside the share and Finish reads them, so the
 * same object must live from the ClientHello to the ServerHello. Finish checks the length,
 * decapsulates, then runs X25519; the first failure returns an error instead of a partial secret.
 */
#include "engine/quic/x25519_mlkem768.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/quic/libcrypto.h"

namespace hushway::quic {
namespace {

core::Status GenerateX25519(std::span<uint8_t, kX25519KeySize> private_key,
                            std::span<uint8_t, kX25519KeySize> public_key) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  std::size_t private_len = private_key.size();
  std::size_t public_len = public_key.size();
  // The lengths go in as buffer sizes and come back as bytes written. The null test stays first so
  // that || skips both getters after a failed keygen.
  if (key == nullptr ||
      EVP_PKEY_get_raw_private_key(key.get(), private_key.data(), &private_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_len) != 1) {
    return core::Fail("x25519mlkem768: generating the X25519 key failed: " + LibcryptoReason());
  }
  return {};
}

// X25519(private, peer) into `out`. libcrypto itself refuses a result of all zeros (a peer key
// of low order); the check below keeps that guarantee whatever libcrypto does.
core::Status DeriveX25519(std::span<const uint8_t, kX25519KeySize> private_key,
                          std::span<const uint8_t> peer_key,
                          std::span<uint8_t, kX25519KeySize> out) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_key.data(), peer_key.size()));
  if (own == nullptr || peer == nullptr) {
    return core::Fail("x25519mlkem768: loading the X25519 keys failed: " + LibcryptoReason());
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return core::Fail("x25519mlkem768: setting up X25519 failed: " + LibcryptoReason());
  }
  std::size_t len = out.size();
  const bool derived = EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // A refused derive leaves an entry on the thread's error queue. The message below is fixed text,
  // so the entry is dropped before it can show up in a later, unrelated error.
  ERR_clear_error();
  uint8_t any = 0;
  // ORs the bytes without an early exit, so the time taken does not depend on where a nonzero byte
  // sits. The result is 0 only when the whole buffer is.
  for (uint8_t b : out) any |= b;
  if (!derived || any == 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return core::Fail(
        "x25519mlkem768: the server's X25519 key is of low order (all-zero shared secret)");
  }
  return {};
}

}  // namespace

core::Result<X25519MlKem768Client> X25519MlKem768Client::Generate() {
  auto mlkem = MlKem768KeyGen();
  if (!mlkem) return core::Fail(core::Error::Wrap("x25519mlkem768: ", mlkem.error()));

  X25519MlKem768Client client;
  const std::span<uint8_t, kX25519MlKem768ClientShareSize> share = client.share_;
  std::copy(mlkem->ek.begin(), mlkem->ek.end(), share.begin());
  client.mlkem_dk_ = mlkem->dk;
  // Behind the 1184-byte encapsulation key the 1216-byte share has exactly 32 bytes left, and the
  // fixed-size spans make the compiler check that.
  if (auto ok = GenerateX25519(client.x25519_private_.span(),
                               share.subspan<kMlKem768EncapsulationKeySize>());
      !ok) {
    return core::Fail(ok.error());
  }
  return client;
}

core::Result<X25519MlKem768Secret> X25519MlKem768Client::Finish(
    std::span<const uint8_t> server_share) const {
  // Must come before the split, because first and subspan are undefined past the end of a span:
  // 1088 ciphertext bytes and 32 key bytes make 1120.
  if (server_share.size() != kX25519MlKem768ServerShareSize) {
    return core::Fail(fmt::format("x25519mlkem768: server share has wrong length {} (want {})",
                                  server_share.size(), kX25519MlKem768ServerShareSize));
  }
  // ML-KEM rejects implicitly: an altered ciphertext of the right length yields a different
  // secret, not an error here.
  auto mlkem = MlKem768Decaps(mlkem_dk_.bytes, server_share.first(kMlKem768CiphertextSize));
  if (!mlkem) return core::Fail(core::Error::Wrap("x25519mlkem768: ", mlkem.error()));

  X25519MlKem768Secret secret;
  const std::span<uint8_t, kX25519MlKem768SecretSize> out = secret.span();
  std::copy(mlkem->bytes.begin(), mlkem->bytes.end(), out.begin());
  if (auto ok = DeriveX25519(x25519_private_.span(), server_share.subspan(kMlKem768CiphertextSize),
                             out.subspan<kMlKem768SharedSecretSize>());
      !ok) {
    return core::Fail(ok.error());
  }
  return secret;
}

}  // namespace hushway::quic
