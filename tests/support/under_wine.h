// Whether a test runs under Wine rather than on Windows (or on another system): where Wine
// lacks a behaviour of Windows, a test of that behaviour can only skip there.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace hushway::testing {

inline bool UnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace hushway::testing
