// The narrow socket interface that both platforms implement (socket_posix.cc, socket_win.cc).
// Everything above it is portable. Sockets are non-blocking; "would block" comes back as an
// error of kind kWouldBlock, and waiting is done with Poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/net/socket_addr.h"

namespace hushway::net::sys {

using Handle = std::intptr_t;  // a file descriptor or a SOCKET
inline constexpr Handle kInvalidHandle = -1;

enum class Kind { kStream, kDatagram };
enum PollFor { kReadable = 1, kWritable = 2 };

// A non-blocking socket of the address's family.
core::Result<Handle> Open(const core::IPAddr& family_of, Kind kind);
void Close(Handle h);
// Ends both directions so that any thread waiting on the socket wakes up.
void Shutdown(Handle h);

// kWouldBlock while the connection is under way; then Poll for writable and ask ConnectResult.
core::Status StartConnect(Handle h, const SocketAddr& to);
core::Status ConnectResult(Handle h);

core::Status Bind(Handle h, const SocketAddr& local);
core::Status Listen(Handle h);
core::Result<Handle> Accept(Handle h);
core::Result<SocketAddr> LocalAddr(Handle h);
core::Result<SocketAddr> PeerAddr(Handle h);

// Stream I/O. Recv returns 0 at end of stream.
core::Result<std::size_t> Recv(Handle h, std::span<std::uint8_t> buf);
core::Result<std::size_t> Send(Handle h, std::span<const std::uint8_t> data);

// Datagram I/O.
core::Result<std::size_t> SendTo(Handle h, std::span<const std::uint8_t> data,
                                 const SocketAddr& to);
core::Result<std::size_t> RecvFrom(Handle h, std::span<std::uint8_t> buf, SocketAddr& from);
// `packets` holds datagrams of `segment` bytes back to back (the last may be shorter) and goes
// out in one call where the system segments for us (UDP GSO). Fails with kind kUnsupported
// where it cannot; the caller then sends them one by one.
core::Status SendSegments(Handle h, std::span<const std::uint8_t> packets, std::size_t segment,
                          const SocketAddr& to);
// Lets the system hand over runs of datagrams from one sender in one receive (UDP GRO), which
// RecvSegments then cuts apart. Fails with kind kUnsupported where it cannot.
core::Status EnableSegmentedReceive(Handle h);
// One datagram, or a run of them of `segment` bytes each back to back (the last may be
// shorter); `segment` is the length when there is no run.
core::Result<std::size_t> RecvSegments(Handle h, std::span<std::uint8_t> buf, SocketAddr& from,
                                       std::size_t& segment);

core::Status SetBufferSizes(Handle h, int bytes);
core::Status SetReuseAddress(Handle h);
// From now on, closing the socket resets the connection (RST) instead of ending it in order,
// as a filter on the path that cuts connections does. For test peers.
core::Status SetResetOnClose(Handle h);

// Waits up to `timeout_ms` for the condition; true when ready (errors and hang-ups count as
// ready, so the following call reports them), false on time-out.
core::Result<bool> Poll(Handle h, int events, int timeout_ms);

// A waker lets other threads end a Poll early: each Wake(waker, n) ends up to n waits on it.
// OpenWaker gives kInvalidHandle where the system has none (Windows) or cannot make one;
// callers then wait in slices to notice what changed. Close it with Close.
Handle OpenWaker();
void Wake(Handle waker, int waits);
// Poll that also ends when `waker` (which may be kInvalidHandle) is woken; a negative
// `timeout_ms` waits without limit. True when `h` is ready, false on time-out or wake-up.
core::Result<bool> Poll(Handle h, int events, Handle waker, int timeout_ms);

// The system resolver (blocking; callers bound it in time).
core::Result<std::vector<core::IPAddr>> LookupHost(const std::string& host);

}  // namespace hushway::net::sys
