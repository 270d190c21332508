#include "engine/net/socket_waiter.h"

#include <algorithm>

namespace hushway::net {
namespace {

// Without a waker, how long a moved deadline or a close can go unnoticed.
constexpr auto kSlice = std::chrono::milliseconds(200);
// A wait far in the future is taken in steps that poll's int of milliseconds can hold.
constexpr auto kLongestStep = std::chrono::hours(1);

}  // namespace

SocketWaiter::SocketWaiter(sys::Handle h) : h_(h) {
  read_.waker = sys::OpenWaker();
  write_.waker = sys::OpenWaker();
}

SocketWaiter::~SocketWaiter() {
  sys::Close(read_.waker);
  sys::Close(write_.waker);
}

void SocketWaiter::SetDeadline(int which, Deadline d) {
  Direction& dir = Of(which);
  dir.deadline.store(d.time_since_epoch().count());
  WakeWaiting(dir);
}

Deadline SocketWaiter::GetDeadline(int which) const {
  return Deadline(Deadline::duration(Of(which).deadline.load()));
}

void SocketWaiter::MarkClosed() {
  closed_.store(true);
  WakeWaiting(read_);
  WakeWaiting(write_);
}

core::Status SocketWaiter::Wait(int which, int events) {
  Direction& dir = Of(which);
  // Counted before the deadline and the close are read, so a change made after that wakes us.
  dir.waiting.fetch_add(1);
  struct Leave {
    Direction& dir;
    ~Leave() { dir.waiting.fetch_sub(1); }
  } leave{dir};
  while (true) {
    if (closed_.load()) return std::unexpected(ClosedError());
    const Deadline deadline = GetDeadline(which);
    std::chrono::milliseconds step =
        dir.waker == sys::kInvalidHandle ? kSlice : std::chrono::milliseconds(kLongestStep);
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::unexpected(TimeoutError());
      step = std::min(step, left);
    }
    auto ready = sys::Poll(h_, events != 0 ? events : which, dir.waker,
                           static_cast<int>(step.count()));
    if (!ready) return std::unexpected(ready.error());
    if (*ready) return closed_.load() ? core::Status(std::unexpected(ClosedError())) : core::Status{};
  }
}

core::Result<std::size_t> ReadStream(sys::Handle h, SocketWaiter& waiter,
                                     std::span<std::uint8_t> buf) {
  while (true) {
    if (waiter.closed()) return std::unexpected(ClosedError());
    auto n = sys::Recv(h, buf);
    if (n) {
      if (*n == 0) return std::unexpected(waiter.closed() ? ClosedError() : EndOfStreamError());
      return *n;
    }
    if (!n.error().Is(core::ErrorKind::kWouldBlock)) {
      return std::unexpected(waiter.closed() ? ClosedError() : n.error());
    }
    if (auto ready = waiter.Wait(sys::kReadable); !ready) return std::unexpected(ready.error());
  }
}

core::Status WriteStream(sys::Handle h, SocketWaiter& waiter, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (waiter.closed()) return std::unexpected(ClosedError());
    auto n = sys::Send(h, data);
    if (n) {
      data = data.subspan(*n);
      continue;
    }
    if (!n.error().Is(core::ErrorKind::kWouldBlock)) {
      return std::unexpected(waiter.closed() ? ClosedError() : n.error());
    }
    if (auto ready = waiter.Wait(sys::kWritable); !ready) return ready;
  }
  return {};
}

}  // namespace hushway::net
