// A UDP socket bound to an ephemeral port, with the socket protection step run before the
// bind, and receive with a deadline.
#pragma once

#include <atomic>
#include <memory>

#include "engine/net/conn.h"
#include "engine/net/socket_waiter.h"

namespace hushway::net {

class UdpSocket {
 public:
  // Binds to the any-address of `family_of`'s family, port 0.
  static core::Result<std::unique_ptr<UdpSocket>> Open(const core::IPAddr& family_of);
  ~UdpSocket();

  core::Status SetBufferSizes(int bytes) { return sys::SetBufferSizes(h_, bytes); }
  core::Status SendTo(std::span<const std::uint8_t> datagram, const SocketAddr& to);
  // Datagrams of `segment` bytes back to back (the last may be shorter): one system call
  // where the system segments them, else one each.
  core::Status SendSegments(std::span<const std::uint8_t> packets, std::size_t segment,
                            const SocketAddr& to);
  // One datagram; fails with TimeoutError when `deadline` passes first.
  core::Result<std::size_t> RecvFrom(std::span<std::uint8_t> buf, SocketAddr& from,
                                     Deadline deadline);
  // One datagram if one is waiting, without waiting; kind kWouldBlock when none is.
  core::Result<std::size_t> TryRecvFrom(std::span<std::uint8_t> buf, SocketAddr& from);
  void Close();
  SocketAddr LocalAddr() const { return local_; }

 private:
  UdpSocket(sys::Handle h, SocketAddr local) : h_(h), waiter_(h), local_(local) {}

  sys::Handle h_;
  SocketWaiter waiter_;
  SocketAddr local_;
  std::atomic<bool> segmenting_{true};  // until the system refuses it once
};

}  // namespace hushway::net
