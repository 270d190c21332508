// The choice of the browser whose QUIC handshake the datagram path imitates: weighted by the
// gateway's profile and stable for one installation, whose identity key seeds it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace hushway::engine {

// The fingerprint names the system knows, with the weights used when the profile names none.
const std::map<std::string, std::int64_t>& defaultQUICWeights();
// The seed of an installation whose first identity key is `identityKey`: FNV-1a 64 of
// "hushway-quic-fp:" and the key.
std::uint64_t quicSeedFor(std::string_view identityKey);
// This installation's seed, from the process's identity keys.
std::uint64_t quicSeed();
// A weighted choice among the known names of `weights` (the profile's table), stable for one
// seed; the built-in table when the profile names none with a positive weight.
std::string pickQUICFingerprintSeed(const std::map<std::string, std::int64_t>& weights,
                                    std::uint64_t seed);
std::string pickQUICFingerprint(const std::map<std::string, std::int64_t>& weights);

}  // namespace hushway::engine
