// What the program was started with, as UTF-8 texts: its arguments and its environment. On
// Windows the C runtime gives main both in the ANSI code page, which loses every letter outside
// it (a path under "C:\Users\Łukasz" where the code page is 1252, a server name in Cyrillic);
// there they come from the wide-character command line and environment instead
// (platform/windows/program_text_win.cc). On Linux they are taken as they are.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hushway::app {

// The arguments after the program's name; main's own on Linux.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The environment variable `name`; none when it is not set.
std::optional<std::string> EnvironmentText(const char* name);

}  // namespace hushway::app
