// The service's side of the control channel. Server owns the control of one engine: it
// accepts any number of connections, runs each request against the engine on a task of its
// own, and pushes every change of the engine's state to all attached connections.
//
// A stalled client costs only itself: its queue holds at most 64 messages (events past that
// are dropped for it alone) and a write that does not finish within WriteTimeout closes it.
// Fill in the fields, then call Serve; the engine must not be given another update callback
// afterwards, since the server takes it over.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/wait_group.h"
#include "engine/net/listener.h"
#include "tunnelrpc/engine.h"
#include "tunnelrpc/protocol.h"

namespace hushway::tunnelrpc {

inline constexpr std::size_t kQueueSize = 64;
inline constexpr core::Duration kServerWriteTimeout = std::chrono::seconds(10);

class Server {
 public:
  // Borrowed: the engine outlives the server.
  Engine* Eng = nullptr;
  // Optional hooks, set before Serve.
  std::function<void(bool on)> SetDebug;
  std::function<void(const std::string& pub, const std::string& dh)> SetIdentity;
  // Sees each accepted connection first; an error refuses it (closed, nothing sent).
  std::function<core::Status(net::Conn& conn)> Authorize;
  // How long one blocked write to a client may take before that client is cut off.
  core::Duration WriteTimeout = kServerWriteTimeout;

  Server();
  // Closes every connection and waits for the server's tasks (requests in the engine
  // included). Close the listener and let Serve return first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until accepting fails, and returns that error (the owner closing
  // the listener ends serving this way).
  core::Error Serve(net::Listener& listener);

  // Connections attached right now (receiving events).
  std::size_t Attached();

 private:
  struct serverConn;
  struct hub;

  void init();
  void handle(const std::shared_ptr<serverConn>& sc);
  void writer(const std::shared_ptr<serverConn>& sc);
  void answer(const std::shared_ptr<serverConn>& sc, const request& req);
  core::Result<std::optional<std::string>> dispatch(const request& req);
  void spawn(std::string label, std::function<void()> body);

  // Shared with the engine's update callback, which may outlive the server.
  const std::shared_ptr<hub> hub_;
  std::once_flag once_;
  core::WaitGroup tasks_;  // handle, writer, request and connect tasks
};

}  // namespace hushway::tunnelrpc
