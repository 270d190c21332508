// Winsock implementation of engine/net/socket.h. Where Winsock's defaults differ from Linux
// in ways the layers above can see, this file brings them in line: IPv6 sockets are dual
// stack, UDP sockets do not report an earlier datagram's ICMP "port unreachable" on the next
// receive, and a datagram longer than the buffer is cut short rather than an error.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/net/socket.h"
#include "engine/net/sockaddr_conv.h"

namespace hushway::net::sys {
namespace {

// Winsock needs WSAStartup before any other call; every path to a socket or a lookup passes
// through StartWinsock. The library stays loaded until the process ends.
core::Status StartWinsock() {
  static int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return core::Fail("socket: Winsock 2.2 failed to start (error " + std::to_string(rc) + ")");
  return {};
}

// The system's text for a Winsock error, without the trailing period and line break.
std::string ErrorText(int code) {
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' ||
                   buf[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "socket error " + std::to_string(code);
  return std::string(buf, n);
}

core::Error SocketError(int code) {
  const auto kind = code == WSAETIMEDOUT ? core::ErrorKind::kTimeout : core::ErrorKind::kGeneric;
  return core::Error(ErrorText(code), kind);
}

core::Error LastError(std::string_view op) {
  const int err = WSAGetLastError();
  // A non-blocking connect under way reports WSAEWOULDBLOCK, not EINPROGRESS as on Linux.
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY) {
    return core::Error(std::string(op) + ": operation would block", core::ErrorKind::kWouldBlock);
  }
  return core::Error::Wrap(std::string(op) + ": ", SocketError(err));
}

SOCKET Sock(Handle h) { return static_cast<SOCKET>(h); }

int Len(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

template <typename T>
bool SetOption(SOCKET s, int level, int name, T value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

core::Status MakeNonBlocking(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return std::unexpected(LastError("socket"));
  return {};
}

// Windows reports an ICMP "port unreachable" for an earlier send as WSAECONNRESET on the next
// receive; Linux does not for unconnected sockets, and a stray ICMP must not end the path.
void IgnorePortUnreachable(SOCKET s) {
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
}

}  // namespace

core::Result<Handle> Open(const core::IPAddr& family_of, Kind kind) {
  if (auto started = StartWinsock(); !started) return std::unexpected(started.error());
  const int family = FamilyOf(family_of);
  const int type = kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  const SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(LastError("socket"));
  if (auto ok = MakeNonBlocking(s); !ok) {
    ::closesocket(s);
    return std::unexpected(ok.error());
  }
  // Linux sockets are dual stack by default, Windows ones are not.
  if (family == AF_INET6) SetOption<DWORD>(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (kind == Kind::kStream) SetOption<BOOL>(s, IPPROTO_TCP, TCP_NODELAY, TRUE);
  if (kind == Kind::kDatagram) IgnorePortUnreachable(s);
  return static_cast<Handle>(s);
}

void Close(Handle h) {
  if (h != kInvalidHandle) ::closesocket(Sock(h));
}

void Shutdown(Handle h) { ::shutdown(Sock(h), SD_BOTH); }

core::Status StartConnect(Handle h, const SocketAddr& to) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(to, sa);
  if (::connect(Sock(h), reinterpret_cast<sockaddr*>(&sa), len) == 0) return {};
  return std::unexpected(LastError("connect"));
}

core::Status ConnectResult(Handle h) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(Sock(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return std::unexpected(LastError("connect"));
  }
  if (err != 0) return std::unexpected(core::Error::Wrap("connect: ", SocketError(err)));
  return {};
}

core::Status Bind(Handle h, const SocketAddr& local) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(local, sa);
  if (::bind(Sock(h), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return std::unexpected(LastError("bind"));
  }
  return {};
}

core::Status Listen(Handle h) {
  if (::listen(Sock(h), SOMAXCONN) != 0) return std::unexpected(LastError("listen"));
  return {};
}

core::Result<Handle> Accept(Handle h) {
  const SOCKET s = ::accept(Sock(h), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(LastError("accept"));
  // An accepted socket inherits non-blocking mode from the listener; set it anyway so the
  // contract does not hang on that detail.
  if (auto ok = MakeNonBlocking(s); !ok) {
    ::closesocket(s);
    return std::unexpected(ok.error());
  }
  SetOption<BOOL>(s, IPPROTO_TCP, TCP_NODELAY, TRUE);
  return static_cast<Handle>(s);
}

core::Result<SocketAddr> LocalAddr(Handle h) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (::getsockname(Sock(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(LastError("getsockname"));
  }
  return FromSockaddr(sa);
}

core::Result<SocketAddr> PeerAddr(Handle h) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (::getpeername(Sock(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(LastError("getpeername"));
  }
  return FromSockaddr(sa);
}

core::Result<std::size_t> Recv(Handle h, std::span<std::uint8_t> buf) {
  const int n = ::recv(Sock(h), reinterpret_cast<char*>(buf.data()), Len(buf.size()), 0);
  if (n == SOCKET_ERROR) return std::unexpected(LastError("read"));
  return static_cast<std::size_t>(n);
}

core::Result<std::size_t> Send(Handle h, std::span<const std::uint8_t> data) {
  const int n = ::send(Sock(h), reinterpret_cast<const char*>(data.data()), Len(data.size()), 0);
  if (n == SOCKET_ERROR) return std::unexpected(LastError("write"));
  return static_cast<std::size_t>(n);
}

core::Result<std::size_t> SendTo(Handle h, std::span<const std::uint8_t> data,
                                 const SocketAddr& to) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(to, sa);
  const int n = ::sendto(Sock(h), reinterpret_cast<const char*>(data.data()), Len(data.size()),
                         0, reinterpret_cast<sockaddr*>(&sa), len);
  if (n == SOCKET_ERROR) return std::unexpected(LastError("write"));
  return static_cast<std::size_t>(n);
}

core::Result<std::size_t> RecvFrom(Handle h, std::span<std::uint8_t> buf, SocketAddr& from) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  const int n = ::recvfrom(Sock(h), reinterpret_cast<char*>(buf.data()), Len(buf.size()), 0,
                           reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) {
    // The buffer holds the datagram's head and the rest is gone, as recvfrom does on Linux.
    if (WSAGetLastError() != WSAEMSGSIZE) return std::unexpected(LastError("read"));
    from = FromSockaddr(sa);
    return buf.size();
  }
  from = FromSockaddr(sa);
  return static_cast<std::size_t>(n);
}

core::Status SetBufferSizes(Handle h, int bytes) {
  if (!SetOption<int>(Sock(h), SOL_SOCKET, SO_RCVBUF, bytes) ||
      !SetOption<int>(Sock(h), SOL_SOCKET, SO_SNDBUF, bytes)) {
    return std::unexpected(LastError("setsockopt"));
  }
  return {};
}

// Windows already lets a listener bind a port whose old connections linger in TIME_WAIT;
// its SO_REUSEADDR would instead let a second socket take over a port that is in use.
core::Status SetReuseAddress(Handle) { return {}; }

// WSAPoll before Windows 10 2004 does not report a refused non-blocking connect; there the
// dial ends at its deadline instead of at once.
core::Result<bool> Poll(Handle h, int events, int timeout_ms) {
  WSAPOLLFD p{Sock(h), 0, 0};
  if (events & kReadable) p.events |= POLLRDNORM;
  if (events & kWritable) p.events |= POLLWRNORM;
  const int n = ::WSAPoll(&p, 1, timeout_ms);
  if (n == SOCKET_ERROR) return std::unexpected(LastError("poll"));
  return n > 0;
}

core::Result<std::vector<core::IPAddr>> LookupHost(const std::string& host) {
  if (auto started = StartWinsock(); !started) return std::unexpected(started.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why = rc == WSAHOST_NOT_FOUND ? "no such host" : ErrorText(rc);
    return core::Fail("lookup " + host + ": " + why);
  }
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

}  // namespace hushway::net::sys
