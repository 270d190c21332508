// A connected TCP stream on a non-blocking socket, and the listener that accepts them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/ip.h"
#include "engine/net/conn.h"
#include "engine/net/socket_waiter.h"

namespace hushway::net {

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected, non-blocking socket.
  explicit TcpConn(sys::Handle h);
  ~TcpConn() override;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Status Write(std::span<const std::uint8_t> data) override;
  void SetReadDeadline(Deadline d) override { waiter_.SetDeadline(sys::kReadable, d); }
  void SetWriteDeadline(Deadline d) override { waiter_.SetDeadline(sys::kWritable, d); }
  void Close() override;
  std::optional<SocketAddr> RemoteAddr() const override { return remote_; }

  sys::Handle handle() const { return h_; }
  // Cuts the connection as a filter on the path does: blocked reads and writes end at once
  // (ClosedError), no orderly end goes out, and the destructor resets the connection (RST).
  // For test peers.
  void Abort();
  // Waits as Read and Write do (see SocketWaiter::Wait), for a layer that drives the socket
  // itself, such as TLS.
  core::Status Wait(int which, int events) { return waiter_.Wait(which, events); }

 private:
  sys::Handle h_;
  SocketWaiter waiter_;
  std::optional<SocketAddr> remote_;
};

// Opens a TCP connection to "host:port" within `timeout`, name resolution included, racing
// the name's addresses with staggered starts (staggered_race.h, in the order of
// InterleaveFamilies): the first connection to stand is returned, the others are closed. The
// socket protection step runs before each socket connects.
core::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, core::Duration timeout);
// The same race over addresses already resolved, all on `port`.
core::Result<std::unique_ptr<TcpConn>> DialFirst(const std::vector<core::IPAddr>& addrs,
                                                 std::uint16_t port, core::Duration timeout);

class TcpListener {
 public:
  // "127.0.0.1:0" picks a free port; see LocalAddr.
  static core::Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);
  ~TcpListener();

  // Blocks until a connection arrives or Close is called (then kind kClosed).
  core::Result<std::unique_ptr<TcpConn>> Accept();
  void Close();
  SocketAddr LocalAddr() const { return local_; }

 private:
  TcpListener(sys::Handle h, SocketAddr local) : h_(h), waiter_(h), local_(local) {}

  sys::Handle h_;
  SocketWaiter waiter_;
  SocketAddr local_;
};

}  // namespace hushway::net
