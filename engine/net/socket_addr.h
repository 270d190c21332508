// An IP address with a port, and the "host:port" text forms used for dial addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/ip.h"

namespace hushway::net {

struct SocketAddr {
  core::IPAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:443" or "[2001:db8::1]:443".
  std::string ToString() const;
  static std::optional<SocketAddr> Parse(std::string_view text);
  bool operator==(const SocketAddr&) const = default;
};

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port" or "[v6]:port"; fails when there is no port or the form is broken.
core::Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", with brackets when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace hushway::net
