// The program is a window program, so Windows gives it no console: a command started from a
// console prints there through this. Windows only (console_win.cc).
#pragma once

namespace hushway::platform::windows {

// Points standard output and standard error that go nowhere at the console of the process
// that started this one, when it has one. Output already sent to a pipe or a file stays there.
void UseParentConsole();

}  // namespace hushway::platform::windows
