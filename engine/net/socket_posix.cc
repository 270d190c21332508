#include "engine/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/net/sockaddr_conv.h"

namespace hushway::net::sys {
namespace {

core::Error LastError(std::string_view op) {
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) {
    return core::Error(std::string(op) + ": operation would block", core::ErrorKind::kWouldBlock);
  }
  return core::Error::Wrap(std::string(op) + ": ", core::SystemError(err));
}

int Fd(Handle h) { return static_cast<int>(h); }

}  // namespace

core::Result<Handle> Open(const core::IPAddr& family_of, Kind kind) {
  const int type = (kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  const int fd = ::socket(FamilyOf(family_of), type, 0);
  if (fd < 0) return std::unexpected(LastError("socket"));
  if (kind == Kind::kStream) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

void Close(Handle h) {
  if (h != kInvalidHandle) ::close(Fd(h));
}

void Shutdown(Handle h) { ::shutdown(Fd(h), SHUT_RDWR); }

core::Status StartConnect(Handle h, const SocketAddr& to) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(to, sa);
  if (::connect(Fd(h), reinterpret_cast<sockaddr*>(&sa), len) == 0) return {};
  return std::unexpected(LastError("connect"));
}

core::Status ConnectResult(Handle h) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(Fd(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return std::unexpected(LastError("connect"));
  }
  if (err != 0) return std::unexpected(core::Error::Wrap("connect: ", core::SystemError(err)));
  return {};
}

core::Status Bind(Handle h, const SocketAddr& local) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(local, sa);
  if (::bind(Fd(h), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return std::unexpected(LastError("bind"));
  }
  return {};
}

core::Status Listen(Handle h) {
  if (::listen(Fd(h), SOMAXCONN) != 0) return std::unexpected(LastError("listen"));
  return {};
}

core::Result<Handle> Accept(Handle h) {
  const int fd = ::accept4(Fd(h), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(LastError("accept"));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

core::Result<SocketAddr> LocalAddr(Handle h) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(Fd(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(LastError("getsockname"));
  }
  return FromSockaddr(sa);
}

core::Result<SocketAddr> PeerAddr(Handle h) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(Fd(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(LastError("getpeername"));
  }
  return FromSockaddr(sa);
}

core::Result<std::size_t> Recv(Handle h, std::span<std::uint8_t> buf) {
  const ssize_t n = ::recv(Fd(h), buf.data(), buf.size(), 0);
  if (n < 0) return std::unexpected(LastError("read"));
  return static_cast<std::size_t>(n);
}

core::Result<std::size_t> Send(Handle h, std::span<const std::uint8_t> data) {
  const ssize_t n = ::send(Fd(h), data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(LastError("write"));
  return static_cast<std::size_t>(n);
}

core::Result<std::size_t> SendTo(Handle h, std::span<const std::uint8_t> data,
                                 const SocketAddr& to) {
  sockaddr_storage sa;
  const socklen_t len = ToSockaddr(to, sa);
  const ssize_t n =
      ::sendto(Fd(h), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
  if (n < 0) return std::unexpected(LastError("write"));
  return static_cast<std::size_t>(n);
}

core::Result<std::size_t> RecvFrom(Handle h, std::span<std::uint8_t> buf, SocketAddr& from) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  const ssize_t n =
      ::recvfrom(Fd(h), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::unexpected(LastError("read"));
  from = FromSockaddr(sa);
  return static_cast<std::size_t>(n);
}

core::Status SetBufferSizes(Handle h, int bytes) {
  if (::setsockopt(Fd(h), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
      ::setsockopt(Fd(h), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return std::unexpected(LastError("setsockopt"));
  }
  return {};
}

core::Status SetReuseAddress(Handle h) {
  const int one = 1;
  if (::setsockopt(Fd(h), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(LastError("setsockopt"));
  }
  return {};
}

core::Result<bool> Poll(Handle h, int events, int timeout_ms) {
  pollfd p{Fd(h), 0, 0};
  if (events & kReadable) p.events |= POLLIN;
  if (events & kWritable) p.events |= POLLOUT;
  const int n = ::poll(&p, 1, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(LastError("poll"));
  }
  return n > 0;
}

core::Result<std::vector<core::IPAddr>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return core::Fail("lookup " + host + ": " + why);
  }
  std::vector<core::IPAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage sa{};
    std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
    const core::IPAddr ip = FromSockaddr(sa).ip;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace hushway::net::sys
