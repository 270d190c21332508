// A child process for the command runner's tests under Wine:
//   test_child echo ARGS...  prints each argument as it arrived, hex-encoded UTF-8, one a line
//   test_child exit CODE     prints "out" on standard output and "err" on standard error,
//                            then exits with CODE
//   test_child say TEXT      prints TEXT in the console's code page, as netsh and route do,
//                            then exits with 1
//   test_child hang          never ends
#include <fcntl.h>
#include <io.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  const std::wstring mode = argv[1];
  // Line breaks as written, without the runtime's \r.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (mode == L"echo") {
    for (int i = 2; i < argc; ++i) {
      char utf8[4096];
      const int n =
          WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
      for (int j = 0; j + 1 < n; ++j) std::printf("%02x", static_cast<unsigned char>(utf8[j]));
      std::printf("\n");
    }
    return 0;
  }
  if (mode == L"exit" && argc == 3) {
    std::fputs("out\n", stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  }
  if (mode == L"say" && argc == 3) {
    // A tool without a console window of its own still writes in its console's code page;
    // where there is no console at all that is the OEM code page it would have.
    UINT cp = GetConsoleOutputCP();
    if (cp == 0) cp = GetOEMCP();
    char text[4096];
    const int n = WideCharToMultiByte(cp, 0, argv[2], -1, text, sizeof text, nullptr, nullptr);
    if (n > 1) std::fwrite(text, 1, n - 1, stdout);
    return 1;
  }
  if (mode == L"hang") Sleep(INFINITE);
  return 2;
}
