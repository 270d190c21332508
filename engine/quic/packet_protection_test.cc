// Protection left for later: packets noted while ngtcp2 writes them come out of Apply exactly
// as protecting them at once would have made them.
#include "engine/quic/packet_protection.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view hex) { return testsupport::FromHex(hex); }

struct Keys {
  ngtcp2_crypto_ctx ctx;
  ngtcp2_crypto_aead_ctx aead;
  ngtcp2_crypto_cipher_ctx hp;
  Bytes iv;
};

Keys MakeKeys(const CipherSuite& suite, std::span<const uint8_t> secret) {
  const PacketKeys k = DerivePacketKeys(suite, secret);
  return {MakeCryptoCtx(suite), NewAeadCtx(suite, k.key.span(), true), NewHpCtx(suite, k.hp.span()),
          Bytes(k.iv.span().begin(), k.iv.span().end())};
}

void Free(Keys& k) {
  DeleteAeadCtx(nullptr, &k.aead, nullptr);
  DeleteCipherCtx(nullptr, &k.hp, nullptr);
}

// What ngtcp2 does to finish a packet: `header` bytes of header ending in a packet number of
// `pn_length` bytes, the payload after it and room for the tag. Encrypts, asks for the mask
// and applies it; under a ProtectLater both calls only take notes and the mask is zero.
void Finish(Keys& k, std::span<uint8_t> packet, std::size_t header, std::size_t pn_length,
            uint64_t pn) {
  Bytes nonce = k.iv;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  uint8_t* payload = packet.data() + header;
  const std::size_t payload_length = packet.size() - header - kAeadTagLength;
  ASSERT_EQ(EncryptPacket(payload, &k.ctx.aead, &k.aead, payload, payload_length, nonce.data(),
                          nonce.size(), packet.data(), header),
            0);
  const std::size_t pn_offset = header - pn_length;
  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  ASSERT_EQ(HeaderProtectionMask(mask, &k.ctx.hp, &k.hp, packet.data() + pn_offset + 4), 0);
  packet[0] ^= mask[0] & ((packet[0] & 0x80) != 0 ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pn_length; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

// RFC 9001 appendix A.5, protected after the fact, with ngtcp2 discarding the key first.
TEST(PendingProtection, MakesTheRfcChaChaPacketWithAKeyDiscardedMeanwhile) {
  const CipherSuite& suite = *FindCipherSuite(0x1303);
  Keys k = MakeKeys(suite, Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b"));
  Bytes packet = Hex("4200bff4" "01");
  packet.resize(packet.size() + kAeadTagLength);
  PendingProtection pending;
  {
    ProtectLater later(pending, packet.data());
    Finish(k, packet, 4, 3, 654360564);
  }
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 5), Hex("4200bff401"));  // still clear
  Free(k);
  ASSERT_TRUE(pending.Apply(packet));
  EXPECT_EQ(packet, Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));
}

// Both GCM suites, a short and a long header back to back in one buffer: the same bytes as
// protecting each at once. A third packet noted after the count kept is forgotten and stays
// as it was written.
TEST(PendingProtection, MatchesProtectionAtOnceAndForgetsTruncatedPackets) {
  // Short header: a 4-byte connection id and a 2-byte packet number; long header: Handshake,
  // version 1, 4-byte ids, length, a 4-byte packet number.
  const Bytes short_packet = Hex("41" "a1a2a3a4" "0102");
  const Bytes long_packet = Hex("e3" "00000001" "04b1b2b3b4" "04c1c2c3c4" "4038" "05060708");
  const std::size_t short_header = short_packet.size(), long_header = long_packet.size();
  const auto withPayload = [](Bytes header) {
    header.insert(header.end(), 40, 0x33);
    header.resize(header.size() + kAeadTagLength);
    return header;
  };
  for (uint16_t id : {0x1301, 0x1302}) {
    SCOPED_TRACE(id);
    const CipherSuite& suite = *FindCipherSuite(id);
    Keys k = MakeKeys(suite, Bytes(suite.hash_length, 0x5a));
    Bytes one = withPayload(short_packet), two = withPayload(long_packet);
    const Bytes three = withPayload(short_packet);
    Bytes batch = one;
    batch.insert(batch.end(), two.begin(), two.end());
    batch.insert(batch.end(), three.begin(), three.end());
    Finish(k, one, short_header, 2, 0x0102);
    Finish(k, two, long_header, 4, 0x05060708);

    PendingProtection pending;
    const std::span<uint8_t> all(batch);
    {
      ProtectLater later(pending, batch.data());
      Finish(k, all.first(one.size()), short_header, 2, 0x0102);
      Finish(k, all.subspan(one.size(), two.size()), long_header, 4, 0x05060708);
      Finish(k, all.last(three.size()), short_header, 2, 0x0103);
    }
    pending.Truncate(2);
    ASSERT_TRUE(pending.Apply(batch));
    EXPECT_EQ(Bytes(all.first(one.size()).begin(), all.first(one.size()).end()), one);
    const auto second = all.subspan(one.size(), two.size());
    EXPECT_EQ(Bytes(second.begin(), second.end()), two);
    EXPECT_EQ(Bytes(all.last(three.size()).begin(), all.last(three.size()).end()), three);
    Free(k);
  }
}

}  // namespace
}  // namespace hushway::quic
