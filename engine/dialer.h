// The gateway dialer: from the server text the user picked to a verified TLS stream that
// sent the AnyConnect-shaped hello. The server name is only used to check the certificate;
// it never travels in the clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "engine/interfaces.h"

namespace hushway::engine {

// The engine's TLS options. The application always uses the defaults, so every gateway
// certificate is verified against the system's roots for the gateway's name.
struct Config {
  bool Insecure = false;  // skip the chain check
  std::string PinSHA256;  // SHA-256 of the leaf certificate; when set, it alone decides
};

// (dial address, server name) for a server text: "host:port" is dialled unchanged, a bare
// host gets port 443, an IPv6 literal without port (in brackets or not) gets them both.
std::pair<std::string, std::string> hostAndSNI(std::string_view server);

// Checks the leaf of `chain` (DER, leaf first) against a pin of 64 hex digits, optionally
// prefixed "sha256:". Fails with "no server certificate" or "certificate pin mismatch".
core::Status verifyPin(const std::vector<std::vector<std::uint8_t>>& chain, std::string_view pin);

// Time limits of one dial; tests shorten them.
struct DialLimits {
  core::Duration dial = std::chrono::seconds(15);       // TCP, name resolution included
  core::Duration handshake = std::chrono::seconds(15);  // the TLS handshake
};

// Holds one Config and nothing else that changes, so Dial may run on several threads at once.
class anyConnectDialer final : public Dialer {
 public:
  explicit anyConnectDialer(Config config = {}, DialLimits limits = {})
      : config_(std::move(config)), limits_(limits) {}

  core::Result<std::unique_ptr<net::Conn>> Dial(const std::string& address,
                                                const std::string& sni) override;

 private:
  const Config config_;
  const DialLimits limits_;
};

}  // namespace hushway::engine
