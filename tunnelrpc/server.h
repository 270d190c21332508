// The service's side of the control channel. Server owns the control of one engine: it
// accepts connections, learns who is at the other end of each (Authorize), answers each
// connection's requests in order, and pushes every change of the engine's state to all
// attached connections. The session belongs to the user who started it (see Ownership).
//
// No client delays another, and no client can exhaust the service: connections are capped in
// all and per user, a connection has one request in the engine at a time, its queue holds at
// most 64 messages (events past that are dropped for it alone) and a write that does not
// finish within WriteTimeout closes it. Accepting that fails (out of descriptors, say) is
// tried again after a short pause; lines about refusals are rate-limited.
//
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
#include "engine/control.h"
#include "tunnelrpc/peer.h"
#include "tunnelrpc/protocol.h"
#include "tunnelrpc/refusal_log.h"

namespace hushway::tunnelrpc {

inline constexpr std::size_t kQueueSize = 64;
inline constexpr core::Duration kServerWriteTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxConnectionsPerUser = 8;
// The pauses after a failed accept: doubling from the first to the last.
inline constexpr core::Duration kAcceptRetryFirst = std::chrono::milliseconds(10);
inline constexpr core::Duration kAcceptRetryLast = std::chrono::seconds(1);

class Server {
 public:
  // Borrowed: the engine outlives the server.
  engine::Control* Eng = nullptr;
  // Sees each accepted connection first and tells who is at its other end; an error refuses
  // it (closed, nothing sent). Without it, every connection is one ordinary user's.
  std::function<core::Result<Peer>(net::Conn& conn)> Authorize;
  // How long one blocked write to a client may take before that client is cut off.
  core::Duration WriteTimeout = kServerWriteTimeout;
  // Connections being served at once, in all (those not yet authorised too) and per user.
  std::size_t MaxConnections = kMaxConnections;
  std::size_t MaxConnectionsPerUser = kMaxConnectionsPerUser;

  Server();
  // Closes every connection and waits for the server's tasks (requests in the engine
  // included). Close the listener and let Serve return first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until the listener is closed, and returns that error. Any other
  // failure to accept, or to start a connection's task, is logged and tried again after a
  // pause.
  core::Error Serve(net::Listener& listener);

  // Connections attached right now (receiving events).
  std::size_t Attached();

 private:
  struct serverConn;
  struct hub;

  void init();
  // A connection taken in: false when it was turned away (closed and forgotten).
  bool admit(std::unique_ptr<net::Conn> conn);
  void handle(const std::shared_ptr<serverConn>& sc);
  bool attach(const std::shared_ptr<serverConn>& sc);
  void writer(const std::shared_ptr<serverConn>& sc);
  void answer(const std::shared_ptr<serverConn>& sc, const request& req);
  core::Result<std::optional<std::string>> dispatch(const Peer& peer, const request& req);
  // Starts a counted task; false, logged as a refusal, when the system gives no thread.
  bool spawn(std::string label, std::function<void()> body);

  // Shared with the engine's update callback, which may outlive the server.
  const std::shared_ptr<hub> hub_;
  std::once_flag once_;
  RefusalLog refusals_;
  core::WaitGroup tasks_;  // handle, writer and connect tasks
};

}  // namespace hushway::tunnelrpc
