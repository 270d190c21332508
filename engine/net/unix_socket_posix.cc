#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/net/socket.h"
#include "engine/net/socket_waiter.h"
#include "engine/net/unix_socket.h"

namespace hushway::net {
namespace {

core::Error OpError(std::string_view op, const std::string& path, int err) {
  return core::Error::Wrap(fmt::format("{} unix {}: ", op, path), core::SystemError(err));
}

// Fills `out` for `path`; abstract names (leading NUL) and paths that do not fit are refused.
core::Status ToSockaddr(std::string_view op, const std::string& path, sockaddr_un& out) {
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos) {
    return core::Fail(fmt::format("{} unix: invalid socket path", op));
  }
  if (path.size() >= sizeof out.sun_path) {
    return core::Fail(
        fmt::format("{} unix {}: path longer than {} bytes", op, path, sizeof out.sun_path - 1));
  }
  std::memcpy(out.sun_path, path.data(), path.size());
  return {};
}

}  // namespace

UnixConn::UnixConn(sys::Handle h) : h_(h), waiter_(h) {}
UnixConn::~UnixConn() { sys::Close(h_); }

core::Result<std::size_t> UnixConn::Read(std::span<std::uint8_t> buf) {
  return ReadStream(h_, waiter_, buf);
}

core::Status UnixConn::Write(std::span<const std::uint8_t> data) {
  return WriteStream(h_, waiter_, data);
}

void UnixConn::SetReadDeadline(Deadline d) { waiter_.SetDeadline(sys::kReadable, d); }
void UnixConn::SetWriteDeadline(Deadline d) { waiter_.SetDeadline(sys::kWritable, d); }

void UnixConn::Close() {
  if (waiter_.closed()) return;
  waiter_.MarkClosed();
  sys::Shutdown(h_);
}

struct UnixListener::State {
  State(int fd, dev_t dev, ino_t ino) : fd(fd), dev(dev), ino(ino), waiter(fd) {}
  const int fd;
  const dev_t dev;  // the socket file this listener made
  const ino_t ino;
  SocketWaiter waiter;
  std::atomic<bool> unlinked{false};
};

UnixListener::UnixListener(std::unique_ptr<State> state, std::string path)
    : state_(std::move(state)), path_(std::move(path)) {}

core::Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path) {
  sockaddr_un sa;
  if (auto ok = ToSockaddr("listen", path, sa); !ok) return std::unexpected(ok.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(OpError("listen", path, errno));
  struct stat made{};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::lstat(path.c_str(), &made) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(OpError("listen", path, err));
  }
  return std::unique_ptr<UnixListener>(
      new UnixListener(std::make_unique<State>(fd, made.st_dev, made.st_ino), path));
}

UnixListener::~UnixListener() {
  Close();
  ::close(state_->fd);
}

core::Result<std::unique_ptr<Conn>> UnixListener::Accept() {
  while (true) {
    if (state_->waiter.closed()) return std::unexpected(ClosedError());
    const int fd = ::accept4(state_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<UnixConn>(fd);
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
      if (state_->waiter.closed()) return std::unexpected(ClosedError());
      return std::unexpected(OpError("accept", path_, err));
    }
    if (auto ready = state_->waiter.Wait(sys::kReadable); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

void UnixListener::Close() {
  state_->waiter.MarkClosed();
  ::shutdown(state_->fd, SHUT_RDWR);
  if (state_->unlinked.exchange(true)) return;
  // Only the file this listener made: another may have taken the path since.
  struct stat now{};
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == state_->dev && now.st_ino == state_->ino) {
    ::unlink(path_.c_str());
  }
}

core::Result<std::unique_ptr<Conn>> DialUnix(const std::string& path, core::Duration timeout) {
  sockaddr_un sa;
  if (auto ok = ToSockaddr("dial", path, sa); !ok) return std::unexpected(ok.error());
  // Blocking for the connect itself: a Unix socket honours the send time-out there, while a
  // non-blocking connect to a full backlog would fail at once instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(OpError("dial", path, errno));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no limit"
  int rc = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (rc == 0) rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EINPROGRESS) {
      return core::Fail(core::Error::Wrap(fmt::format("dial unix {}: ", path), TimeoutError()));
    }
    return std::unexpected(OpError("dial", path, err));
  }
  const timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_unique<UnixConn>(fd);
}

}  // namespace hushway::net
