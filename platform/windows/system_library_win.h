// DLLs the program loads at run time, never through the search path: a DLL of the same name
// planted in the working folder or on PATH would otherwise be loaded into a process that
// runs elevated. Windows only.
#pragma once

#include <windows.h>

#include <string>

#include "core/error.h"

namespace hushway::platform::windows {

// The Windows system directory ("C:\Windows\system32").
std::wstring SystemDirectory();

// A Windows DLL, from the system directory only.
core::Result<HMODULE> LoadSystemLibrary(const wchar_t* name);
// A DLL shipped beside the program (wintun.dll): from the program's own folder or the system
// directory, nowhere else.
core::Result<HMODULE> LoadAppOrSystemLibrary(const wchar_t* name);

// The exported function `name` of `module` as a `Fn`, or an error naming the DLL and function.
template <typename Fn>
core::Result<Fn> Export(HMODULE module, const char* dll, const char* name) {
  FARPROC p = GetProcAddress(module, name);
  if (p == nullptr) return core::Fail(std::string(dll) + " has no function " + name);
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

}  // namespace hushway::platform::windows
