#include "engine/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/net/socket_bsd.h"

namespace hushway::net::sys {
namespace {

core::Error LastError(std::string_view op) {
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) {
    // Never shown (the caller waits and tries again), and busy streams meet it all the time:
    // a short text costs no allocation.
    return core::Error("would block", core::ErrorKind::kWouldBlock);
  }
  return core::Error::Wrap(std::string(op) + ": ", core::SystemError(err));
}

int Fd(Handle h) { return static_cast<int>(h); }

struct Native {
  static int Of(Handle h) { return Fd(h); }
  static core::Error OpError(std::string_view op) { return LastError(op); }
  static core::Error CodeError(int code) { return core::SystemError(code); }
  static std::size_t IoLen(std::size_t n) { return n; }
  // A peer gone away must come back as an error, not as SIGPIPE.
  static constexpr int kSendFlags = MSG_NOSIGNAL;
  static bool CutShort() { return false; }
  static std::string LookupText(int rc) {
    return rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
  }
};

}  // namespace

core::Result<Handle> Open(const core::IPAddr& family_of, Kind kind) {
  const int type = (kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  const int fd = ::socket(FamilyOf(family_of), type, 0);
  if (fd < 0) return std::unexpected(LastError("socket"));
  if (kind == Kind::kStream) bsd::SetOption<int>(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  return fd;
}

void Close(Handle h) {
  if (h != kInvalidHandle) ::close(Fd(h));
}

void Shutdown(Handle h) { ::shutdown(Fd(h), SHUT_RDWR); }

core::Status StartConnect(Handle h, const SocketAddr& to) {
  return bsd::StartConnect<Native>(h, to);
}
core::Status ConnectResult(Handle h) { return bsd::ConnectResult<Native>(h); }
core::Status Bind(Handle h, const SocketAddr& local) { return bsd::Bind<Native>(h, local); }
core::Status Listen(Handle h) { return bsd::Listen<Native>(h); }

core::Result<Handle> Accept(Handle h) {
  const int fd = ::accept4(Fd(h), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(LastError("accept"));
  bsd::SetOption<int>(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  return fd;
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

core::Status SendSegments(Handle h, std::span<const std::uint8_t> packets, std::size_t segment,
                          const SocketAddr& to) {
  sockaddr_storage sa;
  iovec iov{const_cast<std::uint8_t*>(packets.data()), packets.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = ToSockaddr(to, sa);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  if (::sendmsg(Fd(h), &msg, 0) >= 0) return {};
  // Kernels or devices without segmentation offload refuse it in these ways.
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    return core::Fail("udp segmentation offload unavailable", core::ErrorKind::kUnsupported);
  }
  return std::unexpected(LastError("sendmsg"));
}

core::Status EnableSegmentedReceive(Handle h) {
  const int on = 1;
  if (::setsockopt(Fd(h), SOL_UDP, UDP_GRO, &on, sizeof on) == 0) return {};
  return core::Fail("udp receive offload unavailable", core::ErrorKind::kUnsupported);
}

core::Result<std::size_t> RecvSegments(Handle h, std::span<std::uint8_t> buf, SocketAddr& from,
                                       std::size_t& segment) {
  sockaddr_storage sa{};
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(Fd(h), &msg, 0);
  if (n < 0) return std::unexpected(LastError("read"));
  from = FromSockaddr(sa);
  segment = static_cast<std::size_t>(n);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  return static_cast<std::size_t>(n);
}

core::Status SetBufferSizes(Handle h, int bytes) { return bsd::SetBufferSizes<Native>(h, bytes); }
core::Status SetResetOnClose(Handle h) { return bsd::SetResetOnClose<Native>(h); }

core::Status SetReuseAddress(Handle h) {
  if (!bsd::SetOption<int>(Fd(h), SOL_SOCKET, SO_REUSEADDR, 1)) {
    return std::unexpected(LastError("setsockopt"));
  }
  return {};
}

core::Result<bool> Poll(Handle h, int events, int timeout_ms) {
  return Poll(h, events, kInvalidHandle, timeout_ms);
}

// A semaphore eventfd: each wait that sees it readable takes one count, so a Wake for n waits
// ends n of them and a count left by a wait that ended otherwise costs one extra round.
Handle OpenWaker() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  return fd < 0 ? kInvalidHandle : fd;
}

void Wake(Handle waker, int waits) {
  if (waker == kInvalidHandle || waits <= 0) return;
  const std::uint64_t count = static_cast<std::uint64_t>(waits);
  (void)!::write(Fd(waker), &count, sizeof count);
}

core::Result<bool> Poll(Handle h, int events, Handle waker, int timeout_ms) {
  pollfd p[2] = {{Fd(h), 0, 0}, {Fd(waker), POLLIN, 0}};
  if (events & kReadable) p[0].events |= POLLIN;
  if (events & kWritable) p[0].events |= POLLOUT;
  const int n = ::poll(p, waker == kInvalidHandle ? 1 : 2, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(LastError("poll"));
  }
  if (waker != kInvalidHandle && (p[1].revents & POLLIN) != 0) {
    std::uint64_t one = 0;
    (void)!::read(Fd(waker), &one, sizeof one);
  }
  return p[0].revents != 0;
}

core::Result<std::vector<core::IPAddr>> LookupHost(const std::string& host) {
  return bsd::LookupHost<Native>(host);
}

}  // namespace hushway::net::sys
