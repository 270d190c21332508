// The program is a window program, so Windows gives it no console: a command started from a
// console prints there, and is stopped from there, through this. Windows only (console_win.cc).
#pragma once

#include <functional>
#include <memory>

#include "app/connect.h"

namespace hushway::platform::windows {

// Points standard output and standard error that go nowhere at the console of the process
// that started this one, when it has one. Output already sent to a pipe or a file stays there.
void UseParentConsole();

// Ctrl+C and Ctrl+Break in the console: the system runs the handler on a thread of its own,
// which calls `stop`. One watch at a time; destroying it removes the handler.
core::Result<std::unique_ptr<app::StopRequests>> WatchStopRequests(std::function<void()> stop);

}  // namespace hushway::platform::windows
