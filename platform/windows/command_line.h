// Windows command lines. A child process gets one line of text and its C runtime splits it
// back into arguments; QuoteArgument writes an argument so that the split gives it back
// unchanged (the rules of CommandLineToArgvW and the Microsoft C runtime).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hushway::platform::windows {

// The argument as it stands when it has no blank, tab, line break or quote and is not empty;
// otherwise in double quotes, with quotes and the backslashes before them escaped.
std::string QuoteArgument(std::string_view arg);

// Every argument quoted as needed, joined by single blanks.
std::string CommandLine(const std::vector<std::string>& args);

}  // namespace hushway::platform::windows
