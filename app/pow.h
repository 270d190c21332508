// The account service's proof of work: find the smallest decimal nonce such that
// SHA-256(challenge ":" nonce) starts with `bits` zero bits. The search runs on the caller's
// thread; its cost doubles with each bit, so it gives up after a time limit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace hushway::app {

using PowDigest = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kMaxPowNonce = 4294967295;
inline constexpr core::Duration kPowTimeLimit = std::chrono::seconds(30);

PowDigest powDigest(std::string_view challenge, std::uint64_t nonce);

// True when the first `bits` bits of `digest`, from the top bit of byte 0 on, are zero. Zero
// or fewer bits accept anything; more than 256 accept nothing.
bool powAccepted(const PowDigest& digest, std::int64_t bits);

// The smallest accepted nonce up to kMaxPowNonce. Fails at once when `bits` is above 256,
// and when `limit` passes before a nonce is found.
core::Result<std::uint64_t> searchPoW(std::string_view challenge, std::int64_t bits,
                                      core::Duration limit = kPowTimeLimit);

}  // namespace hushway::app
