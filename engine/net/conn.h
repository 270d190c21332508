// A byte stream with deadlines: TCP, TLS and in-memory pairs all look like this to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/clock.h"
#include "core/error.h"
#include "engine/net/socket_addr.h"

namespace hushway::net {

// A point in (real, steady) time after which a blocked call fails; kNoDeadline waits forever.
using Deadline = core::TimePoint;
inline constexpr Deadline kNoDeadline{};

inline Deadline After(core::Duration d) { return std::chrono::steady_clock::now() + d; }

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte. End of stream is an error of kind kEndOfStream ("EOF"); an
  // expired deadline one of kind kTimeout ("i/o timeout"); after Close, kind kClosed.
  virtual core::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual core::Status Write(std::span<const std::uint8_t> data) = 0;
  // Applies to calls already blocked as well as later ones.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  // Safe from any thread, more than once; wakes blocked Read and Write calls.
  virtual void Close() = 0;
  // The far end of the underlying TCP connection, when there is one.
  virtual std::optional<SocketAddr> RemoteAddr() const = 0;
};

core::Error TimeoutError();
core::Error EndOfStreamError();
// A TLS stream whose TCP stream ended without close_notify: the end may be an attacker's.
core::Error TruncatedError();
core::Error ClosedError();

inline core::Status WriteString(Conn& c, std::string_view s) {
  return c.Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace hushway::net
