// The wide-character command line and environment, as the program's UTF-8 texts (and the app
// layer's ProgramArguments and EnvironmentText for this system). Windows only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hushway::platform::windows {

// The arguments after the program's name in `commandLine`, split by CommandLineToArgvW's rules.
std::vector<std::string> CommandLineArguments(const wchar_t* commandLine);

// The variable `name` of the process's environment; none when it is not set.
std::optional<std::wstring> EnvironmentValue(const wchar_t* name);

}  // namespace hushway::platform::windows
