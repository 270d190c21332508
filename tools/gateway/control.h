// The gateway's control socket: a local Unix socket that takes one-word commands, one per
// line, and answers each with one line ("ok", or "error: ..."). Tests and the demo use it to
// switch faults while the gateway runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/wait_group.h"
#include "engine/net/conn.h"
#include "engine/net/unix_socket.h"

namespace hushway::gateway {

class ControlServer {
 public:
  // `handle` gets each command word and returns the answer line without its line end.
  using Handler = std::function<std::string(std::string_view command)>;

  static core::Result<std::unique_ptr<ControlServer>> Start(const std::string& path,
                                                            Handler handle);
  ~ControlServer();  // closes the socket and every connection, and waits for them

 private:
  ControlServer(std::unique_ptr<net::UnixListener> listener, Handler handle)
      : listener_(std::move(listener)), handle_(std::move(handle)) {}
  void AcceptLoop();
  void Serve(std::shared_ptr<net::Conn> conn);

  std::unique_ptr<net::UnixListener> listener_;
  const Handler handle_;
  core::WaitGroup wg_;
  std::mutex mu_;
  std::vector<std::weak_ptr<net::Conn>> conns_;  // guarded by mu_
};

}  // namespace hushway::gateway
