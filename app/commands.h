// The command-line front end: one table of commands, each with its synopsis.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace hushway::app {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoService = 3;  // status and disconnect: no service answers

// Runs the command named by args[0] (the program name is not part of args). An unknown or
// missing command prints the usage text to `err` and returns kExitUsage.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "usage: ..." with one line per command.
std::string UsageText();

}  // namespace hushway::app
