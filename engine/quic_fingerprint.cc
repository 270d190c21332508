#include "engine/quic_fingerprint.h"

#include "engine/auth.h"

namespace hushway::engine {

const std::map<std::string, std::int64_t>& defaultQUICWeights() {
  static const std::map<std::string, std::int64_t> weights = {{"chrome115", 0},
                                                              {"chrome146", 100}};
  return weights;
}

std::uint64_t quicSeedFor(std::string_view identityKey) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::string_view part : {std::string_view("hushway-quic-fp:"), identityKey}) {
    for (const char c : part) {
      h ^= static_cast<std::uint8_t>(c);
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

std::uint64_t quicSeed() { return quicSeedFor(STRAPKeys().pubkey); }

std::string pickQUICFingerprintSeed(const std::map<std::string, std::int64_t>& weights,
                                    std::uint64_t seed) {
  const auto& known = defaultQUICWeights();
  // A std::map walks its names in ascending byte order already.
  std::map<std::string, std::int64_t> candidates;
  for (const auto& [name, weight] : weights) {
    if (known.contains(name) && weight > 0) candidates.emplace(name, weight);
  }
  if (candidates.empty()) {
    for (const auto& [name, weight] : known) {
      if (weight > 0) candidates.emplace(name, weight);
    }
  }
  std::uint64_t total = 0;
  for (const auto& [name, weight] : candidates) total += static_cast<std::uint64_t>(weight);
  std::uint64_t r = seed % total;
  for (const auto& [name, weight] : candidates) {
    if (r < static_cast<std::uint64_t>(weight)) return name;
    r -= static_cast<std::uint64_t>(weight);
  }
  return candidates.rbegin()->first;
}

std::string pickQUICFingerprint(const std::map<std::string, std::int64_t>& weights) {
  return pickQUICFingerprintSeed(weights, quicSeed());
}

}  // namespace hushway::engine
