// The Berkeley socket calls that Linux and Winsock share, written once for socket_posix.cc and
// socket_win.cc. The including file brings in its platform's socket headers first and passes
// its traits `N`, which hold only what really differs:
//   N::Of(h)          the handle as the system's socket type
//   N::OpError(op)    the error of the call that just failed; "would block" has kWouldBlock
//   N::CodeError(c)   the error for a code that SO_ERROR reports
//   N::IoLen(n)       a buffer length as the system's I/O calls take it
//   N::kSendFlags     flags for every stream send
//   N::CutShort()     the failed receive only means the datagram was longer than the buffer
//   N::LookupText(rc) the text for a failed getaddrinfo
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/sockaddr_conv.h"
#include "engine/net/socket.h"

namespace hushway::net::sys::bsd {

template <typename T, typename Socket>
bool SetOption(Socket s, int level, int name, T value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

template <typename N>
core::Status StartConnect(Handle h, const SocketAddr& to) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(to, sa);
  if (::connect(N::Of(h), reinterpret_cast<sockaddr*>(&sa), len) == 0) return {};
  return std::unexpected(N::OpError("connect"));
}

template <typename N>
core::Status ConnectResult(Handle h) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(N::Of(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return std::unexpected(N::OpError("connect"));
  }
  if (err != 0) return std::unexpected(core::Error::Wrap("connect: ", N::CodeError(err)));
  return {};
}

template <typename N>
core::Status Bind(Handle h, const SocketAddr& local) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(local, sa);
  if (::bind(N::Of(h), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return std::unexpected(N::OpError("bind"));
  }
  return {};
}

template <typename N>
core::Status Listen(Handle h) {
  if (::listen(N::Of(h), SOMAXCONN) != 0) return std::unexpected(N::OpError("listen"));
  return {};
}

// `name_of` is getsockname or getpeername; `op` names it in the error.
template <typename N, typename Call>
core::Result<SocketAddr> AddrOf(Handle h, Call name_of, std::string_view op) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (name_of(N::Of(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(N::OpError(op));
  }
  return FromSockaddr(sa);
}

template <typename N>
core::Result<std::size_t> Recv(Handle h, std::span<std::uint8_t> buf) {
  const auto n = ::recv(N::Of(h), reinterpret_cast<char*>(buf.data()), N::IoLen(buf.size()), 0);
  if (n < 0) return std::unexpected(N::OpError("read"));
  return static_cast<std::size_t>(n);
}

template <typename N>
core::Result<std::size_t> Send(Handle h, std::span<const std::uint8_t> data) {
  const auto n = ::send(N::Of(h), reinterpret_cast<const char*>(data.data()), N::IoLen(data.size()),
                        N::kSendFlags);
  if (n < 0) return std::unexpected(N::OpError("write"));
  return static_cast<std::size_t>(n);
}

template <typename N>
core::Result<std::size_t> SendTo(Handle h, std::span<const std::uint8_t> data,
                                 const SocketAddr& to) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(to, sa);
  const auto n = ::sendto(N::Of(h), reinterpret_cast<const char*>(data.data()),
                          N::IoLen(data.size()), 0, reinterpret_cast<sockaddr*>(&sa), len);
  if (n < 0) return std::unexpected(N::OpError("write"));
  return static_cast<std::size_t>(n);
}

// A datagram longer than `buf` fills it and the rest is gone.
template <typename N>
core::Result<std::size_t> RecvFrom(Handle h, std::span<std::uint8_t> buf, SocketAddr& from) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  const auto n = ::recvfrom(N::Of(h), reinterpret_cast<char*>(buf.data()), N::IoLen(buf.size()), 0,
                            reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0 && !N::CutShort()) return std::unexpected(N::OpError("read"));
  from = FromSockaddr(sa);
  return n < 0 ? buf.size() : static_cast<std::size_t>(n);
}

template <typename N>
core::Status SetBufferSizes(Handle h, int bytes) {
  if (!SetOption<int>(N::Of(h), SOL_SOCKET, SO_RCVBUF, bytes) ||
      !SetOption<int>(N::Of(h), SOL_SOCKET, SO_SNDBUF, bytes)) {
    return std::unexpected(N::OpError("setsockopt"));
  }
  return {};
}

template <typename N>
core::Status SetResetOnClose(Handle h) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  if (!SetOption<linger>(N::Of(h), SOL_SOCKET, SO_LINGER, l)) {
    return std::unexpected(N::OpError("setsockopt"));
  }
  return {};
}

// Every address of `host`, each once, in the resolver's order.
template <typename N>
core::Result<std::vector<core::IPAddr>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return core::Fail("lookup " + host + ": " + N::LookupText(rc));
  std::vector<core::IPAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage sa{};
    std::memcpy(&sa, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof sa));
    const core::IPAddr ip = FromSockaddr(sa).ip;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace hushway::net::sys::bsd
