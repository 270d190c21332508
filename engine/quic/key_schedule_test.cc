#include "engine/quic/key_schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/quic/packet_protection.h"
#include "tests/support/hex.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view hex) { return testsupport::FromHex(hex); }

Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// RFC 9001 appendix A.1: the Initial secrets and keys for DCID 8394c8f03e515708.
TEST(KeySchedule, InitialKeysMatchTheRfcExample) {
  const InitialSecrets s = DeriveInitialSecrets(Hex("8394c8f03e515708"));
  EXPECT_EQ(ToBytes(s.client.span()),
            Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(ToBytes(s.server.span()),
            Hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  const PacketKeys client = DerivePacketKeys(InitialSuite(), s.client.span());
  EXPECT_EQ(ToBytes(client.key.span()), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(ToBytes(client.iv.span()), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(ToBytes(client.hp.span()), Hex("9f50449e04a0e810283a1e9933adedd2"));
  const PacketKeys server = DerivePacketKeys(InitialSuite(), s.server.span());
  EXPECT_EQ(ToBytes(server.key.span()), Hex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(ToBytes(server.iv.span()), Hex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(ToBytes(server.hp.span()), Hex("c206b8d9b9f0f37644430b490eeaa314"));
}

// RFC 9001 appendix A.5: a ChaCha20-Poly1305 short header packet, its keys, the key update,
// the header protection mask and the sealed payload.
TEST(KeySchedule, ChaChaPacketMatchesTheRfcExample) {
  const CipherSuite& suite = *FindCipherSuite(0x1303);
  const Bytes secret = Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  const PacketKeys keys = DerivePacketKeys(suite, secret);
  EXPECT_EQ(ToBytes(keys.key.span()),
            Hex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
  EXPECT_EQ(ToBytes(keys.iv.span()), Hex("e0459b3474bdd0e44a41c144"));
  EXPECT_EQ(ToBytes(keys.hp.span()),
            Hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
  EXPECT_EQ(ToBytes(NextTrafficSecret(suite, secret).span()),
            Hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));

  // Packet number 654360564 (0x2700bff4) sent in 3 bytes, payload one PING frame.
  const uint64_t pn = 654360564;
  Bytes nonce = ToBytes(keys.iv.span());
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  const Bytes header = Hex("4200bff4");
  const Bytes payload = {0x01};
  ngtcp2_crypto_ctx ctx = MakeCryptoCtx(suite);
  ngtcp2_crypto_aead_ctx aead = NewAeadCtx(suite, keys.key.span(), true);
  ngtcp2_crypto_cipher_ctx hp = NewHpCtx(suite, keys.hp.span());
  ASSERT_NE(aead.native_handle, nullptr);
  ASSERT_NE(hp.native_handle, nullptr);
  Bytes sealed(payload.size() + kAeadTagLength);
  ASSERT_EQ(EncryptPacket(sealed.data(), &ctx.aead, &aead, payload.data(), payload.size(),
                          nonce.data(), nonce.size(), header.data(), header.size()),
            0);
  EXPECT_EQ(sealed, Hex("655e5cd55c41f69080575d7999c25a5bfb"));
  uint8_t mask[16];
  ASSERT_EQ(HeaderProtectionMask(mask, &ctx.hp, &hp, sealed.data() + 1), 0);
  EXPECT_EQ(Bytes(mask, mask + 5), Hex("aefefe7d03"));

  ngtcp2_crypto_aead_ctx open = NewAeadCtx(suite, keys.key.span(), false);
  Bytes plain(1);
  EXPECT_EQ(DecryptPacket(plain.data(), &ctx.aead, &open, sealed.data(), sealed.size(),
                          nonce.data(), nonce.size(), header.data(), header.size()),
            0);
  EXPECT_EQ(plain, payload);
  sealed[3] ^= 1;
  EXPECT_EQ(DecryptPacket(plain.data(), &ctx.aead, &open, sealed.data(), sealed.size(),
                          nonce.data(), nonce.size(), header.data(), header.size()),
            NGTCP2_ERR_DECRYPT);
  DeleteAeadCtx(nullptr, &aead, nullptr);
  DeleteAeadCtx(nullptr, &open, nullptr);
  DeleteCipherCtx(nullptr, &hp, nullptr);
}

// Both GCM suites seal and open their own packets and refuse a changed header.
TEST(KeySchedule, GcmSuitesRoundTrip) {
  for (uint16_t id : {0x1301, 0x1302}) {
    SCOPED_TRACE(id);
    const CipherSuite& suite = *FindCipherSuite(id);
    const Bytes secret(suite.hash_length, 0x5a);
    const PacketKeys keys = DerivePacketKeys(suite, secret);
    EXPECT_EQ(keys.key.size(), suite.key_length);
    ngtcp2_crypto_ctx ctx = MakeCryptoCtx(suite);
    ngtcp2_crypto_aead_ctx seal = NewAeadCtx(suite, keys.key.span(), true);
    ngtcp2_crypto_aead_ctx open = NewAeadCtx(suite, keys.key.span(), false);
    const Bytes nonce(12, 3), aad = {1, 2, 3}, payload(100, 0x42);
    Bytes sealed(payload.size() + kAeadTagLength), plain(payload.size());
    ASSERT_EQ(EncryptPacket(sealed.data(), &ctx.aead, &seal, payload.data(), payload.size(),
                            nonce.data(), nonce.size(), aad.data(), aad.size()),
              0);
    EXPECT_EQ(DecryptPacket(plain.data(), &ctx.aead, &open, sealed.data(), sealed.size(),
                            nonce.data(), nonce.size(), aad.data(), aad.size()),
              0);
    EXPECT_EQ(plain, payload);
    const Bytes other_aad = {1, 2, 4};
    EXPECT_EQ(DecryptPacket(plain.data(), &ctx.aead, &open, sealed.data(), sealed.size(),
                            nonce.data(), nonce.size(), other_aad.data(), other_aad.size()),
              NGTCP2_ERR_DECRYPT);
    DeleteAeadCtx(nullptr, &seal, nullptr);
    DeleteAeadCtx(nullptr, &open, nullptr);
  }
  EXPECT_EQ(FindCipherSuite(0x1304), nullptr);
}

}  // namespace
}  // namespace hushway::quic
