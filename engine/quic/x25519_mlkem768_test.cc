/*
 * Runs the client against a server played in the same process and checks both the agreed secret
 * and the refusals. PlayServer answers a client share with a valid server share and the secret the
 * client should reach. The failure tests then damage one part of that valid share, its length, its
 * X25519 key or its ciphertext, so that a refusal or a changed half can be traced to that part.
 */
#include "engine/quic/x25519_mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/quic/libcrypto.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

// The server's half of the exchange, built from libcrypto's X25519 and our encapsulation.
struct ServerSide {
  Bytes share;   // ciphertext || X25519 public key
  Bytes secret;  // ML-KEM secret || X25519 secret
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. If
// encapsulation fails, both fields come back empty.
ServerSide PlayServer(std::span<const uint8_t> client_share) {
  ServerSide server;
  const auto ek = client_share.first(kMlKem768EncapsulationKeySize);
  const auto client_x25519 = client_share.subspan(kMlKem768EncapsulationKeySize);

  auto encapsulated = MlKem768Encaps(ek);
  EXPECT_TRUE(encapsulated.has_value());
  if (!encapsulated) return server;

  Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_x25519.data(),
                                        client_x25519.size()));
  EXPECT_TRUE(own && peer);
  std::array<uint8_t, 32> own_public{};
  std::size_t len = own_public.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(own.get(), own_public.data(), &len), 1);
  std::array<uint8_t, 32> x25519_secret{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own.get(), nullptr);
  // The same variable is the capacity going in and the written length coming out, so it is set
  // again before the derive.
  len = x25519_secret.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, x25519_secret.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);

  // Both joins put the ML-KEM part first, the order in which Finish splits the share and fills its
  // secret. Swapping either one would break the agreement test.
  server.share.assign(encapsulated->ciphertext.begin(), encapsulated->ciphertext.end());
  server.share.insert(server.share.end(), own_public.begin(), own_public.end());
  server.secret.assign(encapsulated->shared_secret.bytes.begin(),
                       encapsulated->shared_secret.bytes.end());
  server.secret.insert(server.secret.end(), x25519_secret.begin(), x25519_secret.end());
  return server;
}

// Copies into a vector because std::span has no equality operator for the EXPECT macros to use.
Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(X25519MlKem768, ClientAndServerAgreeOnTheSecret) {
  auto client = X25519MlKem768Client::Generate();
  ASSERT_TRUE(client.has_value()) << client.error().text();
  const ServerSide server = PlayServer(client->share());
  // Also stops the test when PlayServer returned early with an empty share.
  ASSERT_EQ(server.share.size(), kX25519MlKem768ServerShareSize);

  auto secret = client->Finish(server.share);
  ASSERT_TRUE(secret.has_value()) << secret.error().text();
  EXPECT_EQ(ToBytes(secret->bytes), server.secret);
}

TEST(X25519MlKem768, EachClientHasFreshKeys) {
  auto a = X25519MlKem768Client::Generate();
  auto b = X25519MlKem768Client::Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The halves are compared apart: whole shares would differ even if only one of the two key pairs
  // were fresh.
  const auto ek_a = a->share().first<kMlKem768EncapsulationKeySize>();
  const auto ek_b = b->share().first<kMlKem768EncapsulationKeySize>();
  const auto x_a = a->share().last<kX25519KeySize>();
  const auto x_b = b->share().last<kX25519KeySize>();
  EXPECT_NE(ToBytes(ek_a), ToBytes(ek_b));
  EXPECT_NE(ToBytes(x_a), ToBytes(x_b));
}

TEST(X25519MlKem768, RejectsServerSharesOfTheWrongLength) {
  auto client = X25519MlKem768Client::Generate();
  ASSERT_TRUE(client.has_value());
  const ServerSide server = PlayServer(client->share());
  // In bytes: 0, 32, 1088 (a ciphertext with no key), 1119 and 1121 on either side of the valid
  // 1120, and 1216, the length of a client share.
  const std::size_t lengths[] = {0,
                                 32,
                                 kMlKem768CiphertextSize,
                                 kX25519MlKem768ServerShareSize - 1,
                                 kX25519MlKem768ServerShareSize + 1,
                                 kX25519MlKem768ClientShareSize};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    Bytes share = server.share;
    // Cuts the valid share short or pads it with 0x5a, so the shorter cases are true prefixes of a
    // good answer.
    share.resize(n, 0x5a);
    auto secret = client->Finish(share);
    ASSERT_FALSE(secret.has_value());
    EXPECT_NE(secret.error().text().find("wrong length " + std::to_string(n)), std::string::npos)
        << secret.error().text();
  }
}

TEST(X25519MlKem768, RejectsLowOrderServerKeys) {
  auto client = X25519MlKem768Client::Generate();
  ASSERT_TRUE(client.has_value());
  const ServerSide server = PlayServer(client->share());
  // u = 0 and u = 1 are points of small order: X25519 with them is all zeros.
  const uint8_t low_order_first_bytes[] = {0x00, 0x01};
  for (uint8_t first : low_order_first_bytes) {
    SCOPED_TRACE(static_cast<int>(first));
    Bytes share = server.share;
    std::fill(share.end() - kX25519KeySize, share.end(), 0);
    // X25519 keys are little-endian, so the byte at index 1088, the first after the ciphertext, is
    // the lowest one: 0x01 followed by 31 zeros is u = 1.
    share[kMlKem768CiphertextSize] = first;
    auto secret = client->Finish(share);
    ASSERT_FALSE(secret.has_value());
    // The text shows that the refusal came from the X25519 step and not from the length check,
    // which this 1120-byte share passes.
    EXPECT_NE(secret.error().text().find("all-zero"), std::string::npos) << secret.error().text();
  }
}

TEST(X25519MlKem768, AlteredCiphertextChangesOnlyTheMlKemHalf) {
  auto client = X25519MlKem768Client::Generate();
  ASSERT_TRUE(client.has_value());
  ServerSide server = PlayServer(client->share());
  // Index 100 lies within the 1088 ciphertext bytes. Flipping one bit keeps the length valid and
  // leaves the X25519 key at the end untouched.
  server.share[100] ^= 0x04;

  auto secret = client->Finish(server.share);
  // Finish must still succeed, since ML-KEM answers a bad ciphertext with an unrelated secret. The
  // mismatch shows only when the secrets are compared.
  ASSERT_TRUE(secret.has_value()) << secret.error().text();
  const auto got = secret->span();
  EXPECT_NE(ToBytes(got.first<kMlKem768SharedSecretSize>()),
            Bytes(server.secret.begin(), server.secret.begin() + kMlKem768SharedSecretSize));
  EXPECT_EQ(ToBytes(got.last<kX25519KeySize>()),
            Bytes(server.secret.begin() + kMlKem768SharedSecretSize, server.secret.end()));
}

}  // namespace
}  // namespace hushway::quic
