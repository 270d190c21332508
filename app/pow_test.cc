/*
 * Checks the hashed text, the counting of zero bits and then the search that relies on both.
 * Expected digests come from a separate one-call SHA-256 over a spelled-out string, so a mistake
 * in joining challenge and nonce cannot cancel itself out. The search tests lean on powDigest and
 * powAccepted, which the first two tests pin down.
 */
#include "app/pow.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace hushway::app {
namespace {

// Knows nothing of challenge or nonce: the caller passes the exact bytes that should have been
// hashed.
PowDigest Sha256(const std::string& text) {
  PowDigest d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

TEST(PowDigest, HashesChallengeColonDecimalNonce) {
  struct Case {
    std::string challenge;
    std::uint64_t nonce;
    std::string hashed;
  } cases[] = {
      {"abc", 0, "abc:0"},  // five bytes
      {"abc", 4294967295, "abc:4294967295"},
      {"caf\xc3\xa9 \xe2\x9c\x93", 17, "caf\xc3\xa9 \xe2\x9c\x93:17"},  // UTF-8 bytes as they are
      {std::string("a\0b", 3), 5, std::string("a\0b:5", 5)},
      {"", 10, ":10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashed);
    EXPECT_EQ(powDigest(c.challenge, c.nonce), Sha256(c.hashed));
  }
}

TEST(PowAccepted, CountsBitsFromTheTopOfByteZero) {
  // Bytes not given stay 0xff, so a check that reads even one bit too far turns an accepted case
  // into a refusal.
  auto digest = [](std::uint8_t b0, std::uint8_t b1, std::uint8_t b2 = 0xff) {
    PowDigest d{};
    d.fill(0xff);
    d[0] = b0;
    d[1] = b1;
    d[2] = b2;
    return d;
  };
  // All 32 bytes zero: the only digest that meets 256 bits.
  PowDigest zeros{};
  struct Case {
    const char* name;
    PowDigest d;
    std::int64_t bits;
    bool accepted;
  } cases[] = {
      {"no bits accept anything", digest(0xff, 0xff), 0, true},
      {"negative bits accept anything", digest(0xff, 0xff), -3, true},
      {"1 bit, top bit clear", digest(0x7f, 0xff), 1, true},
      {"1 bit, top bit set", digest(0x80, 0x00), 1, false},
      {"7 bits, lowest bit free", digest(0x01, 0xff), 7, true},
      {"7 bits, second lowest set", digest(0x02, 0x00), 7, false},
      {"8 bits", digest(0x00, 0xff), 8, true},
      {"8 bits, lowest bit set", digest(0x01, 0x00), 8, false},
      {"9 bits", digest(0x00, 0x7f), 9, true},
      {"9 bits, byte 1 top set", digest(0x00, 0x80), 9, false},
      {"12 bits, byte 1 below 16", digest(0x00, 0x0f), 12, true},
      {"12 bits, byte 1 is 16", digest(0x00, 0x10), 12, false},
      {"20 bits", digest(0x00, 0x00, 0x0f), 20, true},
      {"20 bits, byte 2 is 16", digest(0x00, 0x00, 0x10), 20, false},
      {"256 bits of zeros", zeros, 256, true},
      {"257 bits never", zeros, 257, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(powAccepted(c.d, c.bits), c.accepted);
  }
}

TEST(SearchPoW, FindsTheSmallestAcceptedNonce) {
  const std::string challenge = "e3b0c44298fc1c14";
  for (const std::int64_t bits : {0, 1, 7, 8, 9, 20}) {
    SCOPED_TRACE(bits);
    auto nonce = searchPoW(challenge, bits);
    ASSERT_TRUE(nonce.has_value()) << nonce.error().text();
    EXPECT_TRUE(powAccepted(powDigest(challenge, *nonce), bits));
    if (bits == 0) {
      EXPECT_EQ(*nonce, 0u);
    }
    // Nine bits take about 512 nonces on average, so hashing every smaller one again is cheap.
    // Twenty bits take about a million, so there only the acceptance is checked.
    if (bits <= 9) {
      for (std::uint64_t smaller = 0; smaller < *nonce; ++smaller) {
        ASSERT_FALSE(powAccepted(powDigest(challenge, smaller), bits)) << smaller;
      }
    }
  }
}

TEST(SearchPoW, NonAsciiChallenge) {
  const std::string challenge = "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87\xff\x00x";
  auto nonce = searchPoW(challenge, 8);
  ASSERT_TRUE(nonce.has_value());
  // Eight bits means that byte 0 is zero. Hashing the joined text afresh compares the search's
  // copied context with a plain digest.
  EXPECT_EQ(Sha256(challenge + ":" + std::to_string(*nonce))[0], 0);
}

TEST(SearchPoW, GivesUpWhenNoNonceCanPassOrTimeRunsOut) {
  // 257 bits fail before any hashing, however long the limit.
  auto impossible = searchPoW("abc", 257, std::chrono::hours(24));
  ASSERT_FALSE(impossible.has_value());
  EXPECT_EQ(impossible.error().text(), "257 bits cannot be met by a 256-bit digest");

  // 256 bits need an all-zero digest, out of reach in 50 ms, so the time limit ends this search.
  // The error kind marks it as a timeout, and the 50 ms appear as 0.05s in the text.
  auto hopeless = searchPoW("abc", 256, std::chrono::milliseconds(50));
  ASSERT_FALSE(hopeless.has_value());
  EXPECT_TRUE(hopeless.error().Is(core::ErrorKind::kTimeout));
  EXPECT_EQ(hopeless.error().text(), "no nonce for 256 bits within 0.05s");
}

}  // namespace
}  // namespace hushway::app
