#include "platform/windows/program_text_win.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "app/program_text.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {

std::vector<std::string> CommandLineArguments(const wchar_t* commandLine) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 1; i < argc; ++i) out.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::optional<std::wstring> EnvironmentValue(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), DWORD(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

}  // namespace hushway::platform::windows

namespace hushway::app {

// The C runtime's argc and argv are the ANSI code page's; the command line itself is whole.
std::vector<std::string> ProgramArguments(int, char**) {
  return platform::windows::CommandLineArguments(GetCommandLineW());
}

std::optional<std::string> EnvironmentText(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  auto value = platform::windows::EnvironmentValue(wide.c_str());
  if (!value) return std::nullopt;
  return platform::windows::Narrow(*value);
}

}  // namespace hushway::app
