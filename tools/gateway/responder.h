// The built-in packet side for tests without root: the gateway itself answers ICMP echo
// requests and echoes UDP datagrams back to their sender, for IPv4 and IPv6, whatever the
// destination address. Everything else is dropped. Fragments and IPv6 extension headers are
// not handled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/gateway/tunnel.h"

namespace hushway::gateway {

// The answer to `packet`, or none when the responder does not answer it.
std::optional<std::vector<std::uint8_t>> Respond(std::span<const std::uint8_t> packet);

class Responder final : public PacketSide {
 public:
  void FromClient(std::span<const std::span<const std::uint8_t>> packets, Tunnel& from) override;
};

}  // namespace hushway::gateway
