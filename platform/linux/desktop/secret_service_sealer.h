// Sealing for the secret store on Linux: AES-256-GCM under a per-user key that lives in the
// user's Secret Service (gnome-keyring, KeePassXC, ...) through libsecret, never on disk. The
// key is made on the first seal and looked up for every operation, so nothing of it stays in
// this process between calls. Without a reachable Secret Service sealing fails, and the store
// then keeps nothing; so does a service that does not answer within kSecretServiceLimit, and
// one whose keyring holding the key is locked (no second key is ever made beside it).
//
// A sealed blob: version byte 1, 12-byte nonce, cipher text, 16-byte tag.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/sealer.h"

namespace hushway::platform {

using SealingKey = std::array<std::uint8_t, 32>;

// How long one seal or open may wait for the Secret Service in all.
inline constexpr std::chrono::seconds kSecretServiceLimit{5};

core::Result<std::vector<std::uint8_t>> sealWithKey(const SealingKey& key,
                                                    std::span<const std::uint8_t> plain);
core::Result<std::vector<std::uint8_t>> openWithKey(const SealingKey& key,
                                                    std::span<const std::uint8_t> sealed);

class SecretServiceSealer final : public app::Sealer {
 public:
  core::Result<std::vector<std::uint8_t>> sealBytes(std::span<const std::uint8_t> plain) override;
  core::Result<std::vector<std::uint8_t>> unsealBytes(std::span<const std::uint8_t> sealed) override;
};

std::unique_ptr<app::Sealer> newPlatformSealer();

}  // namespace hushway::platform
