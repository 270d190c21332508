// The user's requests to stop the program on Linux: SIGINT and SIGTERM. Their handler only
// writes a byte to a pipe; a thread of the watch reads it and calls `stop`, so the request is
// handled outside signal context and nothing polls for it. One watch at a time; destroying it
// puts the previous handlers back.
#pragma once

#include <functional>
#include <memory>

#include "app/connect.h"

namespace hushway::platform {

std::unique_ptr<app::StopRequests> WatchStopRequests(std::function<void()> stop);

}  // namespace hushway::platform
