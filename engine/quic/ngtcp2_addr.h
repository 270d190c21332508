// A SocketAddr in ngtcp2's sockaddr form, and a path from two of them, for ngtcp2's packet
// calls. The bytes are written by hand (port in network order) so that no system socket
// header is needed beyond what ngtcp2.h brings along.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstring>

#include "engine/net/socket_addr.h"

namespace hushway::quic {

struct Ngtcp2Addr {
  ngtcp2_sockaddr_union sa{};
  ngtcp2_socklen len = 0;

  explicit Ngtcp2Addr(const net::SocketAddr& a) {
    uint8_t* port = nullptr;
    if (a.ip.Is4()) {
      sa.in.sin_family = NGTCP2_AF_INET;
      const auto b = a.ip.V4Bytes();
      std::memcpy(&sa.in.sin_addr, b.data(), 4);
      port = reinterpret_cast<uint8_t*>(&sa.in.sin_port);
      len = sizeof(sa.in);
    } else {
      sa.in6.sin6_family = NGTCP2_AF_INET6;
      std::memcpy(&sa.in6.sin6_addr, a.ip.Bytes16().data(), 16);
      port = reinterpret_cast<uint8_t*>(&sa.in6.sin6_port);
      len = sizeof(sa.in6);
    }
    port[0] = static_cast<uint8_t>(a.port >> 8);
    port[1] = static_cast<uint8_t>(a.port);
  }

  ngtcp2_addr get() const {
    return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(&sa.sa), len};
  }
};

inline ngtcp2_path MakePath(const Ngtcp2Addr& local, const Ngtcp2Addr& remote) {
  return ngtcp2_path{local.get(), remote.get(), nullptr};
}

}  // namespace hushway::quic
