#include <fmt/format.h>
#include <windows.h>

#include <iterator>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {

core::Error WindowsError(std::uint32_t code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  const auto kind = code == WAIT_TIMEOUT || code == ERROR_TIMEOUT ? core::ErrorKind::kTimeout
                                                                  : core::ErrorKind::kGeneric;
  if (n == 0) return core::Error(fmt::format("Windows error {:#x}", code), kind);
  return core::Error(Narrow(std::wstring_view(buf, n)), kind);
}

}  // namespace hushway::platform::windows
