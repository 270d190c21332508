// Writes the browser-shaped ClientHello for the QUIC handshake from a profile. Everything
// random about one connection (client random, extension order, ECH GREASE) is drawn once when
// the writer is made, so a second ClientHello after a HelloRetryRequest differs from the first
// only in its key shares and the cookie, as TLS 1.3 requires.
//
// No server_name goes out for an IP literal (the extension carries host names only), so a
// gateway addressed by IP sees one extension fewer than the profile lists.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/quic/profile.h"

namespace hushway::quic {

struct HelloOptions {
  const Profile* profile = nullptr;
  std::string server_name;
  std::vector<std::string> alpn;          // at least one protocol, each 1 to 255 bytes
  std::vector<uint8_t> transport_params;  // the encoded extension body
};

struct KeyShareEntryRef {
  uint16_t group = 0;
  std::span<const uint8_t> key;
};

class ClientHelloWriter {
 public:
  static core::Result<ClientHelloWriter> Create(HelloOptions options);

  // The whole handshake message (type, 24-bit length, body). `cookie` is the HelloRetryRequest's
  // cookie, empty for the first hello.
  std::vector<uint8_t> Write(std::span<const KeyShareEntryRef> shares,
                             std::span<const uint8_t> cookie = {}) const;

  const std::array<uint8_t, 32>& random() const { return random_; }
  // The extensions in the order this connection sends them.
  const std::vector<uint16_t>& order() const { return order_; }

 private:
  explicit ClientHelloWriter(HelloOptions options) : options_(std::move(options)) {}
  std::vector<uint8_t> ExtensionBody(uint16_t type, std::span<const KeyShareEntryRef> shares) const;

  HelloOptions options_;
  std::array<uint8_t, 32> random_{};
  std::vector<uint16_t> order_;
  std::vector<uint8_t> ech_grease_;  // the encrypted_client_hello body, when the profile has one
};

}  // namespace hushway::quic
