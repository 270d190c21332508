#include "platform/windows/system_library_win.h"

#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

core::Result<HMODULE> Load(const wchar_t* name, DWORD searchFlags) {
  HMODULE m = LoadLibraryExW(name, nullptr, searchFlags);
  if (m == nullptr) return std::unexpected(WindowsError(GetLastError()));
  return m;
}

}  // namespace

std::wstring SystemDirectory() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return std::wstring(buf, n < MAX_PATH ? n : 0);
}

core::Result<HMODULE> LoadSystemLibrary(const wchar_t* name) {
  return Load(name, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

core::Result<HMODULE> LoadAppOrSystemLibrary(const wchar_t* name) {
  return Load(name, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace hushway::platform::windows
