// The program itself, started the way the Start menu starts it, on a system without WebView2
// (Wine has none): it must say so in a dialog and end with a failure, not crash or hang.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/windows/wide_text.h"
#include "tests/support/program_folder_win.h"

namespace hushway::platform::windows {
namespace {

namespace fs = std::filesystem;

using testing::ProgramFolder;

struct Found {
  DWORD pid;
  HWND dialog = nullptr;
};

// A message box of process `pid` (class "#32770"), once it is there.
HWND FindDialog(DWORD pid) {
  Found found{pid};
  EnumWindows(
      [](HWND hwnd, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Found*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t cls[16]{};
        GetClassNameW(hwnd, cls, 16);
        if (owner == f->pid && std::wstring(cls) == L"#32770") {
          f->dialog = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.dialog;
}

// The texts of the dialog's static controls, joined.
std::string DialogText(HWND dialog) {
  std::string text;
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t cls[16]{};
    GetClassNameW(child, cls, 16);
    if (std::wstring(cls) != L"Static") continue;
    wchar_t buf[1024]{};
    GetWindowTextW(child, buf, 1024);
    text += Narrow(buf);
  }
  return text;
}

TEST(DesktopLaunchTest, WithoutWebView2TheProgramSaysSoAndEndsWithAFailure) {
  const fs::path program = ProgramFolder() / L"hushway.exe";
  ASSERT_TRUE(fs::exists(program)) << program.string();
  ASSERT_FALSE(fs::exists(ProgramFolder() / L"WebView2Loader.dll"));
  std::wstring line = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi))
      << GetLastError();

  // The dialog is the program's last word before it ends; it waits for the user. Its window
  // exists a moment before its title and text are set, so it counts once it has them.
  const auto complete = [](HWND d) {
    return d != nullptr && GetWindowTextLengthW(d) > 0 && !DialogText(d).empty();
  };
  HWND dialog = nullptr;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!complete(dialog = FindDialog(pi.dwProcessId)) &&
         WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT &&
         std::chrono::steady_clock::now() < limit) {
  }
  ASSERT_NE(dialog, nullptr) << "the program ended without a dialog";
  wchar_t title[64]{};
  GetWindowTextW(dialog, title, 64);
  EXPECT_EQ(Narrow(title), "Corvane Hushway");
  EXPECT_NE(DialogText(dialog).find("WebView2"), std::string::npos) << DialogText(dialog);
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);

  ASSERT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace
}  // namespace hushway::platform::windows
