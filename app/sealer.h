// Seals small secrets for the current user so that only this user, on this machine, through
// this program, opens them again: DPAPI on Windows, a key kept in the user's Secret Service on
// Linux. The secret store keeps only what a Sealer gives back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace hushway::app {

class Sealer {
 public:
  virtual ~Sealer() = default;
  // Fails when sealing is not possible now (no Secret Service): callers then keep nothing.
  virtual core::Result<std::vector<std::uint8_t>> sealBytes(std::span<const std::uint8_t> plain) = 0;
  // Fails for a damaged blob or one sealed for another user, machine or key.
  virtual core::Result<std::vector<std::uint8_t>> unsealBytes(std::span<const std::uint8_t> sealed) = 0;
};

}  // namespace hushway::app
