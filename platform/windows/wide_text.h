// UTF-8 (our strings) to UTF-16 (the Windows API's) and back. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace hushway::platform::windows {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace hushway::platform::windows
