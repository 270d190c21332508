// Named pipes as the control channel's stream transport on Windows. Byte mode, remote clients
// rejected, the system's default buffer sizes; overlapped I/O throughout, so a deadline or a
// Close from any thread ends a blocked Read, Write or Accept. Every connection exposes its
// handle for the client check (PipeEndpoint). Windows only (named_pipe_win.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "engine/net/conn.h"
#include "engine/net/listener.h"

namespace hushway::platform::windows {

// Listens on the pipe `name` ("\\.\pipe\..."), which must not exist yet: the first instance
// is made here, so a client may connect before the first Accept. `descriptor` is a
// self-relative security descriptor for the pipe; empty gives the system's default.
core::Result<std::unique_ptr<net::Listener>> ListenPipe(
    const std::string& name, const std::vector<std::uint8_t>& descriptor);

// Opens the client end of `name`, waiting at most `timeout` for the pipe to exist and to
// have a free instance. The server may identify the client, never impersonate it.
core::Result<std::unique_ptr<net::Conn>> DialPipe(const std::string& name, core::Duration timeout);

}  // namespace hushway::platform::windows
