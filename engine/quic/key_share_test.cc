#include "engine/quic/key_share.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "engine/quic/libcrypto.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

Pkey ServerKey(uint16_t group) {
  switch (group) {
    case kGroupX25519: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    case kGroupSecp256r1: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    default: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  }
}

Bytes PublicOf(EVP_PKEY* key) {
  uint8_t* p = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// The server's side of ECDH with libcrypto directly, from the client's share.
Bytes ServerSecret(EVP_PKEY* server, std::span<const uint8_t> client_share) {
  Pkey peer(EVP_PKEY_new());
  EXPECT_EQ(EVP_PKEY_copy_parameters(peer.get(), server), 1);
  EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(peer.get(), client_share.data(), client_share.size()), 1);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(server, nullptr);
  std::size_t len = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer.get());
  EVP_PKEY_derive(ctx, nullptr, &len);
  Bytes out(len);
  EVP_PKEY_derive(ctx, out.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

TEST(KeyShare, ClassicGroupsAgreeWithTheServer) {
  struct Case {
    uint16_t group;
    std::size_t share;
    std::size_t secret;
  };
  for (const Case& c : {Case{kGroupX25519, 32, 32}, Case{kGroupSecp256r1, 65, 32},
                        Case{kGroupSecp384r1, 97, 48}}) {
    SCOPED_TRACE(c.group);
    auto client = KeyShare::Generate(c.group);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_EQ(client->share().size(), c.share);
    Pkey server = ServerKey(c.group);
    const Bytes expected = ServerSecret(server.get(), client->share());
    auto secret = client->Finish(PublicOf(server.get()));
    ASSERT_TRUE(secret.has_value()) << secret.error().text();
    EXPECT_EQ(secret->size(), c.secret);
    EXPECT_EQ(Bytes(secret->span().begin(), secret->span().end()), expected);
  }
}

TEST(KeyShare, HybridShareHasTheKemKeyThenX25519) {
  auto client = KeyShare::Generate(kGroupX25519MlKem768);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->share().size(), 1216u);
  // A server share of the wrong size is refused before any decapsulation.
  EXPECT_FALSE(client->Finish(Bytes(1119)).has_value());
}

TEST(KeyShare, RefusesMalformedServerShares) {
  auto x = KeyShare::Generate(kGroupX25519);
  auto p256 = KeyShare::Generate(kGroupSecp256r1);
  ASSERT_TRUE(x && p256);
  Bytes compressed = PublicOf(ServerKey(kGroupSecp256r1).get());
  compressed.resize(33);
  compressed[0] = 0x02;
  Bytes off_curve = PublicOf(ServerKey(kGroupSecp256r1).get());
  off_curve[64] ^= 0x01;
  struct Case {
    const char* name;
    const KeyShare* share;
    Bytes server;
  };
  const Case cases[] = {
      {"x25519 of 31 bytes", &*x, Bytes(31, 7)},
      {"x25519 all zeros (low order)", &*x, Bytes(32, 0)},
      {"p256 empty", &*p256, Bytes{}},
      {"p256 compressed", &*p256, compressed},
      {"p256 not on the curve", &*p256, off_curve},
      {"p256 with the wrong form byte", &*p256, [] {
         Bytes b = PublicOf(ServerKey(kGroupSecp256r1).get());
         b[0] = 0x05;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.share->Finish(c.server).has_value());
  }
}

TEST(KeyShare, UnknownGroupIsRefused) {
  EXPECT_FALSE(KeyShare::Supported(0x0019));
  EXPECT_FALSE(KeyShare::Generate(0x0019).has_value());
}

}  // namespace
}  // namespace hushway::quic
