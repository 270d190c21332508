// A program with the imports the import check must refuse: zlib's DLL, which Windows does
// not have, and a function that early versions of Windows 10 lack. Never run, only read.
#include <windows.h>
#include <zlib.h>

int main() {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  return zlibVersion()[0] == '\0';
}
