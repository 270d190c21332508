#include "platform/windows/console.h"

#include <windows.h>

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace hushway::platform::windows {
namespace {

bool GoesSomewhere(DWORD stream) {
  HANDLE h = GetStdHandle(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

std::mutex gStopMu;
std::function<void()> gStop;  // guarded by gStopMu

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(gStopMu);
  if (!gStop) return FALSE;
  gStop();
  return TRUE;
}

class ConsoleStopRequests final : public app::StopRequests {
 public:
  explicit ConsoleStopRequests(std::function<void()> stop) {
    std::lock_guard lock(gStopMu);
    gStop = std::move(stop);
  }
  ~ConsoleStopRequests() override {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::lock_guard lock(gStopMu);
    gStop = nullptr;
  }
};

}  // namespace

core::Result<std::unique_ptr<app::StopRequests>> WatchStopRequests(std::function<void()> stop) {
  auto watch = std::make_unique<ConsoleStopRequests>(std::move(stop));
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return core::Fail(fmt::format("watch for Ctrl+C: error {}", GetLastError()));
  }
  return std::unique_ptr<app::StopRequests>(std::move(watch));
}

void UseParentConsole() {
  const bool out = GoesSomewhere(STD_OUTPUT_HANDLE);
  const bool err = GoesSomewhere(STD_ERROR_HANDLE);
  if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) (void)freopen("CONOUT$", "w", stdout);
  if (!err) (void)freopen("CONOUT$", "w", stderr);
}

}  // namespace hushway::platform::windows
