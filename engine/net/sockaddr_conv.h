// Conversions between SocketAddr and the BSD sockaddr records, shared by the platform files.
// The including file brings in its platform's socket headers first.
#pragma once

#include <cstring>

#include "engine/net/socket_addr.h"

namespace hushway::net::sys {

// Returns the size of the record actually filled in, not of the whole storage; the zeroing also
// clears the IPv6 flow label and scope id.
inline socklen_t ToSockaddr(const SocketAddr& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    // Network order: port 443, 0x01bb, is stored as the bytes 01 bb.
    sin->sin_port = htons(a.port);
    const auto b = a.ip.V4Bytes();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  std::memcpy(&sin6->sin6_addr, a.ip.Bytes16().data(), 16);
  return sizeof(sockaddr_in6);
}

// Anything but AF_INET is read as IPv6, so `in` must hold one of these two families.
inline SocketAddr FromSockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&in);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return {core::IPAddr::V4(b), ntohs(sin->sin_port)};
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&in);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &sin6->sin6_addr, 16);
  return {core::IPAddr::V6(b), ntohs(sin6->sin6_port)};
}

// Uses the test ToSockaddr uses, so both pick the same family for an address.
inline int FamilyOf(const core::IPAddr& ip) { return ip.Is4() ? AF_INET : AF_INET6; }

}  // namespace hushway::net::sys
