#include <windows.h>

#include "platform/windows/default_gateway_win.h"
#include "platform/windows/desktop_apis.h"
#include "platform/windows/user_folders_win.h"
#include "platform/windows/windows_desktop.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

std::string RunningProgram() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::unique_ptr<app::DesktopLink> NewDesktopLink() {
  WindowsDesktopParts parts;
  parts.registry = NewUserRegistry();
  parts.shell = NewShellCalls();
  parts.icon = NewNotifyIcon();
  parts.wlan = NewWlanApi();
  parts.runner = std::make_unique<SystemCommandRunner>();
  parts.localAppData = LocalAppData();
  parts.exe = RunningProgram();
  parts.defaultGateway = DefaultGateway;
  return NewWindowsDesktop(std::move(parts));
}

}  // namespace hushway::platform::windows
