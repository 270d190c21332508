#include "platform/windows/command_line.h"

namespace hushway::platform::windows {

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled and the
    // quote itself escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out.push_back(c);
    backslashes = 0;
  }
  // The closing quote follows: double the trailing run so it does not escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += QuoteArgument(args[i]);
  }
  return line;
}

}  // namespace hushway::platform::windows
