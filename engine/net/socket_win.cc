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
#include "engine/net/socket_bsd.h"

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
  auto kind = core::ErrorKind::kGeneric;
  if (code == WSAETIMEDOUT) kind = core::ErrorKind::kTimeout;
  if (code == WSAECONNRESET || code == WSAECONNABORTED) kind = core::ErrorKind::kConnectionReset;
  if (code == WSAECONNREFUSED) kind = core::ErrorKind::kConnectionRefused;
  return core::Error(ErrorText(code), kind);
}

core::Error LastError(std::string_view op) {
  const int err = WSAGetLastError();
  // A non-blocking connect under way reports WSAEWOULDBLOCK, not EINPROGRESS as on Linux.
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY) {
    // Never shown (the caller waits and tries again), and busy streams meet it all the time:
    // a short text costs no allocation.
    return core::Error("would block", core::ErrorKind::kWouldBlock);
  }
  return core::Error::Wrap(std::string(op) + ": ", SocketError(err));
}

SOCKET Sock(Handle h) { return static_cast<SOCKET>(h); }

struct Native {
  static SOCKET Of(Handle h) { return Sock(h); }
  static core::Error OpError(std::string_view op) { return LastError(op); }
  static core::Error CodeError(int code) { return SocketError(code); }
  static int IoLen(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }
  static constexpr int kSendFlags = 0;
  // Winsock fails a datagram longer than the buffer with WSAEMSGSIZE; the buffer holds its
  // head and the rest is gone, as recvfrom does on Linux.
  static bool CutShort() { return WSAGetLastError() == WSAEMSGSIZE; }
  static std::string LookupText(int rc) {
    return rc == WSAHOST_NOT_FOUND ? "no such host" : ErrorText(rc);
  }
};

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
  if (family == AF_INET6) bsd::SetOption<DWORD>(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (kind == Kind::kStream) bsd::SetOption<BOOL>(s, IPPROTO_TCP, TCP_NODELAY, TRUE);
  if (kind == Kind::kDatagram) IgnorePortUnreachable(s);
  return static_cast<Handle>(s);
}

void Close(Handle h) {
  if (h != kInvalidHandle) ::closesocket(Sock(h));
}

void Shutdown(Handle h) { ::shutdown(Sock(h), SD_BOTH); }

core::Status StartConnect(Handle h, const SocketAddr& to) {
  return bsd::StartConnect<Native>(h, to);
}
core::Status ConnectResult(Handle h) { return bsd::ConnectResult<Native>(h); }
core::Status Bind(Handle h, const SocketAddr& local) { return bsd::Bind<Native>(h, local); }
core::Status Listen(Handle h) { return bsd::Listen<Native>(h); }

core::Result<Handle> Accept(Handle h) {
  const SOCKET s = ::accept(Sock(h), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(LastError("accept"));
  // An accepted socket inherits non-blocking mode from the listener; set it anyway so the
  // contract does not hang on that detail.
  if (auto ok = MakeNonBlocking(s); !ok) {
    ::closesocket(s);
    return std::unexpected(ok.error());
  }
  bsd::SetOption<BOOL>(s, IPPROTO_TCP, TCP_NODELAY, TRUE);
  return static_cast<Handle>(s);
}

core::Result<SocketAddr> LocalAddr(Handle h) {
  return bsd::AddrOf<Native>(h, ::getsockname, "getsockname");
}
core::Result<SocketAddr> PeerAddr(Handle h) {
  return bsd::AddrOf<Native>(h, ::getpeername, "getpeername");
}

core::Result<std::size_t> Recv(Handle h, std::span<std::uint8_t> buf) {
  return bsd::Recv<Native>(h, buf);
}
core::Result<std::size_t> Send(Handle h, std::span<const std::uint8_t> data) {
  return bsd::Send<Native>(h, data);
}
core::Result<std::size_t> SendTo(Handle h, std::span<const std::uint8_t> data,
                                 const SocketAddr& to) {
  return bsd::SendTo<Native>(h, data, to);
}
core::Result<std::size_t> RecvFrom(Handle h, std::span<std::uint8_t> buf, SocketAddr& from) {
  return bsd::RecvFrom<Native>(h, buf, from);
}

core::Status SendSegments(Handle, std::span<const std::uint8_t>, std::size_t, const SocketAddr&) {
  return core::Fail("udp segmentation offload unavailable", core::ErrorKind::kUnsupported);
}

core::Status EnableSegmentedReceive(Handle) {
  return core::Fail("udp receive offload unavailable", core::ErrorKind::kUnsupported);
}

core::Result<std::size_t> RecvSegments(Handle h, std::span<std::uint8_t> buf, SocketAddr& from,
                                       std::size_t& segment) {
  auto n = RecvFrom(h, buf, from);
  if (n) segment = *n;
  return n;
}

core::Status SetBufferSizes(Handle h, int bytes) { return bsd::SetBufferSizes<Native>(h, bytes); }
core::Status SetResetOnClose(Handle h) { return bsd::SetResetOnClose<Native>(h); }

// Windows already lets a listener bind a port whose old connections linger in TIME_WAIT;
// its SO_REUSEADDR would instead let a second socket take over a port that is in use.
core::Status SetReuseAddress(Handle) { return {}; }

// WSAPoll before Windows 10 2004 does not report a refused non-blocking connect; there the
// dial ends at its deadline instead of at once.
// WSAPoll waits on sockets only: there is no waker here.
Handle OpenWaker() { return kInvalidHandle; }
void Wake(Handle, int) {}
core::Result<bool> Poll(Handle h, int events, Handle, int timeout_ms) {
  return Poll(h, events, timeout_ms);
}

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
  return bsd::LookupHost<Native>(host);
}

}  // namespace hushway::net::sys
