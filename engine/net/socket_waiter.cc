#include "engine/net/socket_waiter.h"

#include <algorithm>

namespace hushway::net {
namespace {

// Close wakes a waiter through shutdown; the slice bounds how long a platform that does not
// wake on shutdown, or a deadline moved by another thread, can go unnoticed.
constexpr auto kSlice = std::chrono::milliseconds(200);

}  // namespace

void SocketWaiter::SetDeadline(int which, Deadline d) {
  (which == sys::kReadable ? read_deadline_ : write_deadline_)
      .store(d.time_since_epoch().count());
}

Deadline SocketWaiter::GetDeadline(int which) const {
  const auto rep = (which == sys::kReadable ? read_deadline_ : write_deadline_).load();
  return Deadline(Deadline::duration(rep));
}

void SocketWaiter::MarkClosed() { closed_.store(true); }

core::Status SocketWaiter::Wait(int which) {
  while (true) {
    if (closed_.load()) return std::unexpected(ClosedError());
    const Deadline deadline = GetDeadline(which);
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::unexpected(TimeoutError());
      slice = std::min(slice, left);
    }
    auto ready = sys::Poll(h_, which, static_cast<int>(slice.count()));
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
