// The tray icon's window under Wine, with the taskbar played by the test: the icon it refuses
// is offered again, and a taskbar that announces itself gets the icon again.
#include "platform/windows/notify_icon_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

namespace hushway::platform::windows {
namespace {

using namespace std::chrono_literals;

// Refuses the first `refusals` additions; records every message.
struct Taskbar {
  int refusals = 0;
  std::vector<DWORD> messages;
  int Count(DWORD message) const {
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
  }
  ShellNotify Notify() {
    return [this](DWORD message, NOTIFYICONDATAW& data) {
      EXPECT_NE(data.hWnd, nullptr);
      messages.push_back(message);
      if (message == NIM_ADD && refusals > 0) {
        --refusals;
        return false;
      }
      return true;
    };
  }
};

// Runs this thread's messages until `done` or two seconds have passed.
template <typename Fn>
bool PumpUntil(Fn done) {
  const auto end = std::chrono::steady_clock::now() + 2s;
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(5);
  }
  return true;
}

// The tray's top-level window of this thread (other test programs may have theirs).
HWND TrayWindowOfThisThread() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM out) {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring_view(name) != kTrayWindowClass) return TRUE;
        *reinterpret_cast<HWND*>(out) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

void AnnounceTaskbar() {
  // What Explorer does when its taskbar starts: to every top-level window.
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                      SMTO_ABORTIFHUNG, 2000, &result);
}

TEST(NotifyIconWin, TheIconLivesOnAHiddenTopLevelWindow) {
  Taskbar taskbar;
  auto icon = NewNotifyIcon(taskbar.Notify(), 10ms);
  ASSERT_TRUE(icon->Add(app::TrayLook(), [](TrayCommand) {}));
  EXPECT_TRUE(icon->Shown());
  HWND window = TrayWindowOfThisThread();
  ASSERT_NE(window, nullptr) << "no top-level window of the tray's class";
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
  EXPECT_FALSE(IsWindowVisible(window));
  icon->Delete();
  EXPECT_EQ(taskbar.messages, (std::vector<DWORD>{NIM_ADD, NIM_DELETE}));
  EXPECT_EQ(TrayWindowOfThisThread(), nullptr);
}

TEST(NotifyIconWin, ARefusedIconIsOfferedAgainUntilTheTaskbarTakesIt) {
  Taskbar taskbar;
  taskbar.refusals = 3;
  auto icon = NewNotifyIcon(taskbar.Notify(), 10ms);
  ASSERT_TRUE(icon->Add(app::TrayLook(), [](TrayCommand) {}));
  EXPECT_FALSE(icon->Shown());
  ASSERT_TRUE(PumpUntil([&] { return taskbar.Count(NIM_ADD) == 4; }));
  EXPECT_TRUE(icon->Shown());
  // Taken: no more offers, and the icon follows the look from now on.
  Sleep(50);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_EQ(taskbar.Count(NIM_ADD), 4);
  icon->Modify(app::TrayLook{.connected = true});
  EXPECT_EQ(taskbar.Count(NIM_MODIFY), 1);
  icon->Delete();
}

TEST(NotifyIconWin, ANewTaskbarGetsTheIconAgain) {
  Taskbar taskbar;
  auto icon = NewNotifyIcon(taskbar.Notify(), 10ms);
  ASSERT_TRUE(icon->Add(app::TrayLook(), [](TrayCommand) {}));
  AnnounceTaskbar();
  ASSERT_TRUE(PumpUntil([&] { return taskbar.Count(NIM_ADD) == 2; }))
      << "the icon's window did not hear TaskbarCreated";
  icon->Delete();
}

}  // namespace
}  // namespace hushway::platform::windows
