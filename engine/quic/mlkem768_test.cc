#include "engine/quic/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

nlohmann::json LoadVectors(const std::string& name) {
  const std::string path = std::string(HUSHWAY_MLKEM768_TESTDATA) + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Bytes HexField(const nlohmann::json& c, const char* key) {
  return testsupport::FromHex(c.at(key).get<std::string>());
}

MlKem768Seed AsSeed(const Bytes& b) {
  EXPECT_EQ(b.size(), kMlKem768SeedSize);
  return MlKem768Seed(b.data(), kMlKem768SeedSize);
}

// The implicit-rejection key, computed independently: SHAKE256(z || c) cut to 32 bytes.
std::string RejectionKeyHex(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  std::array<uint8_t, 32> k{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, dk.last(32).data(), 32);
  EVP_DigestUpdate(ctx, c.data(), c.size());
  EVP_DigestFinalXOF(ctx, k.data(), k.size());
  EVP_MD_CTX_free(ctx);
  return ToHex(k);
}

TEST(MlKem768, KeyGenMatchesVectors) {
  const auto vectors = LoadVectors("keygen.json");
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["id"].get<std::string>());
    const Bytes d = HexField(c, "d"), z = HexField(c, "z");
    auto keys = MlKem768KeyGenInternal(AsSeed(d), AsSeed(z));
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    EXPECT_EQ(ToHex(keys->ek), c["ek"].get<std::string>());
    EXPECT_EQ(ToHex(keys->dk.bytes), c["dk"].get<std::string>());
  }
}

TEST(MlKem768, EncapsMatchesVectorsAndRejectsBadKeys) {
  const auto vectors = LoadVectors("encap.json");
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["id"].get<std::string>() + " " + c["comment"].get<std::string>());
    const Bytes ek = HexField(c, "ek"), m = HexField(c, "m");
    auto result = MlKem768EncapsInternal(ek, AsSeed(m));
    const std::string expect = c["expect"].get<std::string>();
    if (expect == "ok") {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(ToHex(result->ciphertext), c["c"].get<std::string>());
      EXPECT_EQ(ToHex(result->shared_secret.bytes), c["k"].get<std::string>());
      continue;
    }
    ASSERT_EQ(expect, "reject");
    ASSERT_FALSE(result.has_value());
    // The error names the check that failed.
    const std::string want = ek.size() != kMlKem768EncapsulationKeySize
                                 ? "wrong length " + std::to_string(ek.size())
                                 : "modulus check";
    EXPECT_NE(result.error().text().find(want), std::string::npos) << result.error().text();
  }
}

TEST(MlKem768, DecapsMatchesVectorsRejectsImplicitlyAndChecksInputs) {
  const auto vectors = LoadVectors("decap.json");
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["id"].get<std::string>() + " " + c["comment"].get<std::string>());
    const Bytes dk = HexField(c, "dk"), ct = HexField(c, "c");
    auto k = MlKem768Decaps(dk, ct);
    const std::string expect = c["expect"].get<std::string>();
    if (expect == "reject") {
      ASSERT_FALSE(k.has_value());
      const bool length_case =
          dk.size() != kMlKem768DecapsulationKeySize || ct.size() != kMlKem768CiphertextSize;
      const std::string want = length_case ? "wrong length" : "stored hash";
      EXPECT_NE(k.error().text().find(want), std::string::npos) << k.error().text();
      continue;
    }
    ASSERT_TRUE(k.has_value()) << k.error().text();
    EXPECT_EQ(ToHex(k->bytes), c["k"].get<std::string>());
    if (expect == "implicit_rejection") {
      EXPECT_EQ(ToHex(k->bytes), RejectionKeyHex(dk, ct));
    } else {
      ASSERT_EQ(expect, "ok");
      EXPECT_NE(ToHex(k->bytes), RejectionKeyHex(dk, ct));
    }
  }
}

TEST(MlKem768, DecapsFromSeedVectors) {
  const auto vectors = LoadVectors("decap.json");
  ASSERT_FALSE(vectors["cases_from_seed"].empty());
  for (const auto& c : vectors["cases_from_seed"]) {
    SCOPED_TRACE(c["id"].get<std::string>() + " " + c["comment"].get<std::string>());
    const Bytes d = HexField(c, "d"), z = HexField(c, "z"), ct = HexField(c, "c");
    auto keys = MlKem768KeyGenInternal(AsSeed(d), AsSeed(z));
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    EXPECT_EQ(ToHex(keys->ek), c["ek"].get<std::string>());
    auto k = MlKem768Decaps(keys->dk.bytes, ct);
    ASSERT_TRUE(k.has_value()) << k.error().text();
    EXPECT_EQ(ToHex(k->bytes), c["k"].get<std::string>());
    const bool rejected = ToHex(k->bytes) == RejectionKeyHex(keys->dk.bytes, ct);
    EXPECT_EQ(rejected, c["expect"].get<std::string>() == "implicit_rejection");
  }
}

TEST(MlKem768, RoundTripAgreesOnTheKey) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto keys = MlKem768KeyGen();
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    auto sent = MlKem768Encaps(keys->ek);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    auto received = MlKem768Decaps(keys->dk.bytes, sent->ciphertext);
    ASSERT_TRUE(received.has_value()) << received.error().text();
    EXPECT_EQ(ToHex(received->bytes), ToHex(sent->shared_secret.bytes));
  }
}

TEST(MlKem768, AlteredCiphertextGetsTheRejectionKey) {
  auto keys = MlKem768KeyGen();
  ASSERT_TRUE(keys.has_value());
  auto sent = MlKem768Encaps(keys->ek);
  ASSERT_TRUE(sent.has_value());
  struct Flip {
    const char* name;
    std::size_t byte;
    uint8_t mask;
  };
  // Flips in the compressed u part, its last byte, the v part and the very last byte.
  const Flip flips[] = {
      {"first byte of u", 0, 0x01},
      {"last byte of u", 959, 0x80},
      {"first byte of v", 960, 0x10},
      {"last byte of v", 1087, 0x80},
  };
  for (const auto& flip : flips) {
    SCOPED_TRACE(flip.name);
    Bytes ct(sent->ciphertext.begin(), sent->ciphertext.end());
    ct[flip.byte] ^= flip.mask;
    auto k = MlKem768Decaps(keys->dk.bytes, ct);
    ASSERT_TRUE(k.has_value()) << k.error().text();
    EXPECT_NE(ToHex(k->bytes), ToHex(sent->shared_secret.bytes));
    EXPECT_EQ(ToHex(k->bytes), RejectionKeyHex(keys->dk.bytes, ct));
  }
}

// Sets the 12-bit coefficient `index` of t inside an encapsulation key.
void SetCoefficient(Bytes& ek, std::size_t index, uint16_t value) {
  const std::size_t at = index / 2 * 3;
  if (index % 2 == 0) {
    ek[at] = static_cast<uint8_t>(value);
    ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0xf0) | (value >> 8));
  } else {
    ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
    ek[at + 2] = static_cast<uint8_t>(value >> 4);
  }
}

TEST(MlKem768, ModulusCheckCoversEveryCoefficient) {
  auto keys = MlKem768KeyGen();
  ASSERT_TRUE(keys.has_value());
  const Bytes seed(32, 0x42);
  struct Case {
    std::size_t index;
    uint16_t value;
    bool accepted;
  };
  const Case cases[] = {
      {0, 3328, true},    {0, 3329, false},   {1, 4095, false},
      {255, 3329, false}, {256, 3329, false}, {511, 3328, true},
      {766, 3329, false}, {767, 3329, false}, {767, 3328, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "coefficient " << c.index << " = " << c.value);
    Bytes ek(keys->ek.begin(), keys->ek.end());
    SetCoefficient(ek, c.index, c.value);
    EXPECT_EQ(MlKem768EncapsInternal(ek, AsSeed(seed)).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace hushway::quic
