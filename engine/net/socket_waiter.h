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

}  // namespace hushway::net
