/*
 * Sends and receives datagrams by trying the system call first and waiting only when the socket
 * would block, then trying again. The calls share one waiter, which holds the closed mark and the
 * receive deadline. Close marks and shuts down the socket but leaves the handle open; the
 * destructor releases it, so the object must outlive calls running in other threads.
 */
#include "engine/net/udp_socket.h"

#include <algorithm>

#include "engine/net/protect.h"

namespace hushway::net {

core::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(const core::IPAddr& family_of) {
  auto h = sys::Open(family_of, sys::Kind::kDatagram);
  if (!h) return std::unexpected(h.error());
  const core::IPAddr any = family_of.Is4() ? core::IPAddr::V4({0, 0, 0, 0}) : core::IPAddr();
  core::Status ok = protectControl(*h);
  if (ok) ok = sys::Bind(*h, SocketAddr{any, 0});
  // The first failing step's error is carried into `local`, so one branch closes the handle for a
  // failed protect, bind or address lookup.
  auto local = ok ? sys::LocalAddr(*h) : core::Result<SocketAddr>(std::unexpected(ok.error()));
  if (!local) {
    sys::Close(*h);
    return core::Fail(core::Error::Wrap("listen udp: ", local.error()));
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(*h, *local));
}

UdpSocket::~UdpSocket() { sys::Close(h_); }

core::Status UdpSocket::SendTo(std::span<const std::uint8_t> datagram, const SocketAddr& to) {
  while (true) {
    if (waiter_.closed()) return std::unexpected(ClosedError());
    auto n = sys::SendTo(h_, datagram, to);
    if (n) return {};
    if (!n.error().Is(core::ErrorKind::kWouldBlock)) return std::unexpected(n.error());
    if (auto ready = waiter_.Wait(sys::kWritable); !ready) return ready;
  }
}

core::Status UdpSocket::SendSegments(std::span<const std::uint8_t> packets, std::size_t segment,
                                     const SocketAddr& to) {
  // A batch that fits in one segment skips this loop. A refusal as unsupported clears the flag,
  // which ends the loop here and sends later batches straight to the one-by-one path.
  while (segmenting_.load() && packets.size() > segment) {
    if (waiter_.closed()) return std::unexpected(ClosedError());
    auto sent = sys::SendSegments(h_, packets, segment, to);
    if (sent) return {};
    if (sent.error().Is(core::ErrorKind::kUnsupported)) {
      segmenting_ = false;
    } else if (!sent.error().Is(core::ErrorKind::kWouldBlock)) {
      return sent;
    } else if (auto ready = waiter_.Wait(sys::kWritable); !ready) {
      return ready;
    }
  }
  // `segment` must be above zero or `at` would not advance. With 3000 bytes and a segment of 1200,
  // the sends carry 1200, 1200 and 600 bytes. A failure part way leaves the earlier datagrams
  // sent.
  for (std::size_t at = 0; at < packets.size(); at += segment) {
    if (auto ok = SendTo(packets.subspan(at, std::min(segment, packets.size() - at)), to); !ok) {
      return ok;
    }
  }
  return {};
}

core::Result<std::size_t> UdpSocket::RecvFrom(std::span<std::uint8_t> buf, SocketAddr& from,
                                              Deadline deadline) {
  // The receive is tried before the wait, so a datagram already queued is returned even when the
  // deadline has passed.
  waiter_.SetDeadline(sys::kReadable, deadline);
  while (true) {
    if (waiter_.closed()) return std::unexpected(ClosedError());
    auto n = sys::RecvFrom(h_, buf, from);
    if (n) return *n;
    if (!n.error().Is(core::ErrorKind::kWouldBlock)) return std::unexpected(n.error());
    if (auto ready = waiter_.Wait(sys::kReadable); !ready) return std::unexpected(ready.error());
  }
}

core::Result<std::size_t> UdpSocket::TryRecvFrom(std::span<std::uint8_t> buf, SocketAddr& from) {
  if (waiter_.closed()) return std::unexpected(ClosedError());
  return sys::RecvFrom(h_, buf, from);
}

void UdpSocket::Close() {
  // Marked before the shutdown, so that a call woken by it finds the closed mark when it loops.
  waiter_.MarkClosed();
  sys::Shutdown(h_);
}

}  // namespace hushway::net
