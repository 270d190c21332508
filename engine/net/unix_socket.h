// Local stream sockets on a file-system path: the Linux transport of the control channel.
// Linux only for now (unix_socket_posix.cc); Windows uses a named pipe instead.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "engine/net/conn.h"
#include "engine/net/listener.h"
#include "engine/net/socket_waiter.h"

namespace hushway::net {

// One connected stream socket. Its handle lets the endpoint's owner ask the kernel who the
// peer is.
class UnixConn final : public Conn {
 public:
  explicit UnixConn(sys::Handle h);  // takes ownership
  ~UnixConn() override;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Status Write(std::span<const std::uint8_t> data) override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  void Close() override;
  std::optional<SocketAddr> RemoteAddr() const override { return std::nullopt; }

  sys::Handle handle() const { return h_; }

 private:
  const sys::Handle h_;
  SocketWaiter waiter_;
};

// Listens on `path`, which must not exist yet (a stale socket file is the owner's to remove).
// The listener removes the file it created when it is closed or destroyed, and leaves alone
// another that has taken its place.
class UnixListener final : public Listener {
 public:
  static core::Result<std::unique_ptr<UnixListener>> Listen(const std::string& path);
  ~UnixListener() override;

  core::Result<std::unique_ptr<Conn>> Accept() override;
  void Close() override;
  const std::string& path() const { return path_; }

 private:
  struct State;
  UnixListener(std::unique_ptr<State> state, std::string path);

  std::unique_ptr<State> state_;
  const std::string path_;
};

// Connects to the socket at `path`, giving up after `timeout` (a listener with a full backlog
// makes the connect wait).
core::Result<std::unique_ptr<Conn>> DialUnix(const std::string& path, core::Duration timeout);

}  // namespace hushway::net
