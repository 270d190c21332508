#include "platform/windows/console.h"

#include <windows.h>

#include <cstdio>

namespace hushway::platform::windows {
namespace {

bool GoesSomewhere(DWORD stream) {
  HANDLE h = GetStdHandle(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void UseParentConsole() {
  const bool out = GoesSomewhere(STD_OUTPUT_HANDLE);
  const bool err = GoesSomewhere(STD_ERROR_HANDLE);
  if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) (void)freopen("CONOUT$", "w", stdout);
  if (!err) (void)freopen("CONOUT$", "w", stderr);
}

}  // namespace hushway::platform::windows
