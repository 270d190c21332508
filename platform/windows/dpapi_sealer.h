// Sealing for the secret store on Windows: DPAPI in the current user's scope, never a
// prompt, with this build's entropy string, so a blob opens only for the same Windows user
// and a program that supplies the same string.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "app/sealer.h"

namespace hushway::platform {

core::Result<std::vector<std::uint8_t>> protectWithEntropy(std::span<const std::uint8_t> plain,
                                                           std::string_view entropy);
core::Result<std::vector<std::uint8_t>> unprotectWithEntropy(std::span<const std::uint8_t> sealed,
                                                             std::string_view entropy);

class DpapiSealer final : public app::Sealer {
 public:
  core::Result<std::vector<std::uint8_t>> sealBytes(std::span<const std::uint8_t> plain) override;
  core::Result<std::vector<std::uint8_t>> unsealBytes(std::span<const std::uint8_t> sealed) override;
};

std::unique_ptr<app::Sealer> newPlatformSealer();

}  // namespace hushway::platform
