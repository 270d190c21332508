// Waits on one non-blocking socket until it is ready, its deadline passes or it is closed.
// Deadlines are re-read while waiting, so a deadline moved by another thread takes effect on
// a wait already under way.
#pragma once

#include <atomic>

#include "engine/net/conn.h"
#include "engine/net/socket.h"

namespace hushway::net {

class SocketWaiter {
 public:
  explicit SocketWaiter(sys::Handle h) : h_(h) {}

  void SetDeadline(int which, Deadline d);  // which: sys::kReadable or sys::kWritable
  Deadline GetDeadline(int which) const;
  void MarkClosed();
  bool closed() const { return closed_.load(); }

  // Ok when ready; TimeoutError or ClosedError otherwise.
  core::Status Wait(int which);

 private:
  sys::Handle h_;
  std::atomic<bool> closed_{false};
  std::atomic<Deadline::rep> read_deadline_{0};
  std::atomic<Deadline::rep> write_deadline_{0};
};

// Stream I/O on connected socket `h`, waiting on `waiter` (which watches `h`) while it would
// block. A read returns at least one byte; end of stream, close and deadlines come back as
// their errors. A write returns when all of `data` is sent.
core::Result<std::size_t> ReadStream(sys::Handle h, SocketWaiter& waiter,
                                     std::span<std::uint8_t> buf);
core::Status WriteStream(sys::Handle h, SocketWaiter& waiter, std::span<const std::uint8_t> data);

}  // namespace hushway::net
