#include "engine/quic/key_share.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <optional>

#include <fmt/format.h>

#include "engine/quic/libcrypto.h"
#include "engine/quic/x25519_mlkem768.h"

namespace hushway::quic {
namespace {

// The public share's length for the classic groups (uncompressed points for the curves).
std::size_t ShareLength(uint16_t group) {
  switch (group) {
    case kGroupX25519: return 32;
    case kGroupSecp256r1: return 65;
    case kGroupSecp384r1: return 97;
    default: return 0;
  }
}

Pkey GenerateClassic(uint16_t group) {
  switch (group) {
    case kGroupX25519: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    case kGroupSecp256r1: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case kGroupSecp384r1: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    default: return nullptr;
  }
}

}  // namespace

struct KeyShare::State {
  Pkey classic;
  std::optional<X25519MlKem768Client> hybrid;
};

KeyShare::KeyShare(uint16_t group, std::unique_ptr<State> state, std::vector<uint8_t> share)
    : group_(group), state_(std::move(state)), share_(std::move(share)) {}
KeyShare::KeyShare(KeyShare&&) noexcept = default;
KeyShare& KeyShare::operator=(KeyShare&&) noexcept = default;
KeyShare::~KeyShare() = default;

bool KeyShare::Supported(uint16_t group) {
  return group == kGroupX25519MlKem768 || ShareLength(group) != 0;
}

core::Result<KeyShare> KeyShare::Generate(uint16_t group) {
  auto state = std::make_unique<State>();
  if (group == kGroupX25519MlKem768) {
    auto hybrid = X25519MlKem768Client::Generate();
    if (!hybrid) return core::Fail(hybrid.error());
    const auto share = hybrid->share();
    std::vector<uint8_t> bytes(share.begin(), share.end());
    state->hybrid.emplace(std::move(*hybrid));
    return KeyShare(group, std::move(state), std::move(bytes));
  }
  if (!Supported(group)) return core::Fail(fmt::format("key share: unsupported group {:#06x}", group));
  state->classic = GenerateClassic(group);
  if (state->classic == nullptr) {
    return core::Fail(fmt::format("key share: generating a {:#06x} key failed: {}", group,
                                  LibcryptoReason()));
  }
  std::vector<uint8_t> bytes(ShareLength(group));
  uint8_t* encoded = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(state->classic.get(), &encoded);
  if (encoded == nullptr || n != bytes.size()) {
    OPENSSL_free(encoded);
    return core::Fail(fmt::format("key share: encoding the {:#06x} key failed", group));
  }
  std::copy(encoded, encoded + n, bytes.begin());
  OPENSSL_free(encoded);
  return KeyShare(group, std::move(state), std::move(bytes));
}

core::Result<SecretBuffer> KeyShare::Finish(std::span<const uint8_t> server_share) const {
  if (state_->hybrid) {
    auto secret = state_->hybrid->Finish(server_share);
    if (!secret) return core::Fail(secret.error());
    return SecretBuffer(secret->span());
  }
  const std::size_t want = ShareLength(group_);
  if (server_share.size() != want) {
    return core::Fail(fmt::format("key share: the server's {:#06x} share has {} bytes, not {}",
                                  group_, server_share.size(), want));
  }
  if (group_ != kGroupX25519 && server_share[0] != 0x04) {
    return core::Fail("key share: the server's point is not in uncompressed form");
  }
  Pkey peer(EVP_PKEY_new());
  if (peer == nullptr || EVP_PKEY_copy_parameters(peer.get(), state_->classic.get()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), server_share.data(), server_share.size()) != 1) {
    ERR_clear_error();
    return core::Fail(fmt::format("key share: the server's {:#06x} share is not a valid key", group_));
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new(state_->classic.get(), nullptr));
  std::size_t len = 0;
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return core::Fail(fmt::format("key share: the server's {:#06x} share was refused: {}", group_,
                                  LibcryptoReason()));
  }
  SecretBuffer secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    return core::Fail(fmt::format("key share: deriving the {:#06x} secret failed: {}", group_,
                                  LibcryptoReason()));
  }
  uint8_t any = 0;
  for (uint8_t b : secret.span()) any |= b;
  if (any == 0) return core::Fail("key share: the server's key gives an all-zero secret");
  return secret;
}

}  // namespace hushway::quic
