#include "engine/quic_fingerprint.h"

#include <gtest/gtest.h>

#include "engine/auth.h"

namespace hushway::engine {
namespace {

TEST(QuicFingerprint, FollowsTheProfileWeightsForTheSeed) {
  struct Case {
    const char* name;
    std::map<std::string, std::int64_t> weights;
    std::uint64_t seed;
    const char* want;
  };
  const std::map<std::string, std::int64_t> split = {{"chrome115", 30}, {"chrome146", 70}};
  const Case cases[] = {
      {"below the first weight", split, 1029, "chrome115"},  // 1029 % 100 = 29
      {"at the first weight", split, 1030, "chrome146"},
      {"the last of the total", split, 99, "chrome146"},
      {"names the system does not know", {{"firefox", 100}}, 12, "chrome146"},
      {"no positive weight", {{"chrome115", 0}, {"chrome146", 0}}, 5, "chrome146"},
      {"a negative weight counts as none", {{"chrome115", -5}, {"chrome146", 1}}, 7, "chrome146"},
      {"an empty table", {}, 3, "chrome146"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickQUICFingerprintSeed(c.weights, c.seed), c.want);
  }
}

// The seed comes from the installation's identity key alone, so one installation always makes
// the same choice and different ones spread over the weights.
TEST(QuicFingerprint, TheSeedIsFnv1aOfTheIdentityKey) {
  EXPECT_EQ(quicSeedFor("PUBKEY-A"), 0x496ba6310f73a1d0u);  // FNV-1a 64 of "hushway-quic-fp:PUBKEY-A"
  EXPECT_NE(quicSeedFor("PUBKEY-B"), quicSeedFor("PUBKEY-A"));
  const std::map<std::string, std::int64_t> split = {{"chrome115", 30}, {"chrome146", 70}};
  // 0x496ba6310f73a1d0 % 100 = 44: past the first 30.
  EXPECT_EQ(pickQUICFingerprintSeed(split, quicSeedFor("PUBKEY-A")), "chrome146");
  // The process's choice comes from its own identity key, whoever set it, and stays put.
  EXPECT_EQ(quicSeed(), quicSeedFor(STRAPKeys().pubkey));
  EXPECT_EQ(pickQUICFingerprint(split), pickQUICFingerprintSeed(split, quicSeed()));
  EXPECT_EQ(pickQUICFingerprint(split), pickQUICFingerprint(split));
}

}  // namespace
}  // namespace hushway::engine
