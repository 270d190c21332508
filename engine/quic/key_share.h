// The client's half of one TLS 1.3 key exchange: a fresh key pair for a group, its public
// share for the ClientHello, and the shared secret once the server's share arrives. Groups:
// x25519, secp256r1, secp384r1 (what the profiles list, so a HelloRetryRequest for any of them
// can be answered) and the hybrid X25519MLKEM768.
//
// Finish fails for a malformed server share (wrong length, a point not on the curve, a low-order
// X25519 key); the handshake answers that with illegal_parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "engine/quic/secret_buffer.h"

namespace hushway::quic {

inline constexpr uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr uint16_t kGroupSecp384r1 = 0x0018;
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX25519MlKem768 = 0x11ec;

class KeyShare {
 public:
  static bool Supported(uint16_t group);
  static core::Result<KeyShare> Generate(uint16_t group);

  KeyShare(KeyShare&&) noexcept;
  KeyShare& operator=(KeyShare&&) noexcept;
  ~KeyShare();

  uint16_t group() const { return group_; }
  std::span<const uint8_t> share() const { return share_; }
  core::Result<SecretBuffer> Finish(std::span<const uint8_t> server_share) const;

 private:
  struct State;
  KeyShare(uint16_t group, std::unique_ptr<State> state, std::vector<uint8_t> share);

  uint16_t group_ = 0;
  std::unique_ptr<State> state_;
  std::vector<uint8_t> share_;
};

}  // namespace hushway::quic
