// Waits on one non-blocking socket until it is ready, its deadline passes or it is closed.
// A deadline moved by another thread, and a close, take effect on a wait already under way:
// they wake it where the system has wakers, else the wait re-reads them every slice.
#pragma once

#include <atomic>

#include "engine/net/conn.h"
#include "engine/net/socket.h"

namespace hushway::net {

class SocketWaiter {
 public:
  explicit SocketWaiter(sys::Handle h);
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  void SetDeadline(int which, Deadline d);  // which: sys::kReadable or sys::kWritable
  Deadline GetDeadline(int which) const;
  void MarkClosed();
  bool closed() const { return closed_.load(); }

  // Ok when the socket is ready for `events` (`which` when 0); TimeoutError once the deadline
  // of `which` passes; ClosedError after MarkClosed.
  core::Status Wait(int which, int events = 0);

 private:
  // One per deadline, so that moving one wakes only the waits it bounds.
  struct Direction {
    std::atomic<Deadline::rep> deadline{0};
    std::atomic<int> waiting{0};
    sys::Handle waker = sys::kInvalidHandle;
  };
  Direction& Of(int which) { return which == sys::kReadable ? read_ : write_; }
  const Direction& Of(int which) const { return which == sys::kReadable ? read_ : write_; }
  static void WakeWaiting(Direction& d) { sys::Wake(d.waker, d.waiting.load()); }

  sys::Handle h_;
  std::atomic<bool> closed_{false};
  Direction read_;
  Direction write_;
};

// Stream I/O on connected socket `h`, waiting on `waiter` (which watches `h`) while it would
// block. A read returns at least one byte; end of stream, close and deadlines come back as
// their errors. A write returns when all of `data` is sent.
core::Result<std::size_t> ReadStream(sys::Handle h, SocketWaiter& waiter,
                                     std::span<std::uint8_t> buf);
core::Status WriteStream(sys::Handle h, SocketWaiter& waiter, std::span<const std::uint8_t> data);

}  // namespace hushway::net
