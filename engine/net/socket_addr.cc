/*
 * Joins and splits "host:port" text, with brackets around hosts that contain colons;
 * SocketAddr::Parse adds the IP and port checks that SplitHostPort leaves out.
 */
#include "engine/net/socket_addr.h"

#include <charconv>

#include <fmt/format.h>

namespace hushway::net {

std::string SocketAddr::ToString() const {
  return JoinHostPort(ip.ToString(), std::to_string(port));
}

std::optional<SocketAddr> SocketAddr::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return std::nullopt;
  auto ip = core::IPAddr::Parse(hp->host);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // Comparing `p` with the end refuses "80x", and the range check stops 65536 from wrapping to 0
  // in the cast.
  if (!ip || ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535) {
    return std::nullopt;
  }
  return SocketAddr{*ip, static_cast<std::uint16_t>(port)};
}

core::Result<HostPort> SplitHostPort(std::string_view address) {
  const auto broken = [&](std::string_view why) {
    return core::Fail(fmt::format("address {}: {}", address, why));
  };
  // The last colon separates the port: "[::1]:443" gives "[::1]" and "443", while a bare "::1"
  // fails below for its remaining colon.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return broken("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // Refuses a lone "[" too, so the subtraction below cannot wrap.
    if (host.back() != ']') return broken("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return broken("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return broken("unexpected bracket");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace hushway::net
