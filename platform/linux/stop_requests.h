// The user's requests to stop the program on Linux: SIGINT, SIGTERM, SIGHUP (the terminal
// closed) and SIGQUIT. Their handler only writes a byte to a pipe; a thread of the watch reads
// it and calls `stop`, so the request is handled outside signal context and nothing polls for
// it. While the watch lives SIGPIPE is ignored: a reader that went away shows as a write error,
// which the program handles like a stop, instead of ending it before it has put the system
// back. One watch at a time; destroying it puts the previous dispositions back.
#pragma once

#include <functional>
#include <memory>

#include "app/connect.h"

namespace hushway::platform {

// Fails when the pipe cannot be made (no descriptor left): the program must then not start
// what it could not stop.
core::Result<std::unique_ptr<app::StopRequests>> WatchStopRequests(std::function<void()> stop);

}  // namespace hushway::platform
