// The folder of the running test program, where the Windows tests' helper files (probe DLLs,
// the program under test) are built beside it.
#pragma once

#include <windows.h>

#include <filesystem>

namespace hushway::testing {

inline std::filesystem::path ProgramFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

}  // namespace hushway::testing
