// Local stream sockets on a file-system path: the Linux transport of the control channel.
// Linux only for now (unix_socket_posix.cc); Windows uses a named pipe instead.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "engine/net/conn.h"
#include "engine/net/listener.h"

namespace hushway::net {

// Listens on `path`, which must not exist yet (a stale socket file is the owner's to remove).
// The listener removes the file it created when it is closed or destroyed.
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
