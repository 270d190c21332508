// The notification-area icon over a given Shell_NotifyIconW, so that tests can stand in for
// the taskbar. Windows only.
#pragma once

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <chrono>
#include <functional>
#include <memory>

#include "platform/windows/desktop_apis.h"

namespace hushway::platform::windows {

using ShellNotify = std::function<bool(DWORD message, NOTIFYICONDATAW& data)>;

// How often, and how many times, an icon the taskbar refused is offered again. At sign-in the
// taskbar may not be there yet; when it comes it announces itself ("TaskbarCreated"), which
// brings the icon back at once, as after a restart of Explorer.
inline constexpr std::chrono::milliseconds kIconRetryInterval{2000};
inline constexpr int kIconRetries = 60;

// The class of the hidden top-level window the icon lives on, made on the thread that calls
// Add: a message-only window would never hear "TaskbarCreated", which Windows sends to
// top-level windows only.
inline constexpr wchar_t kTrayWindowClass[] = L"HushwayTrayWindow";

std::unique_ptr<NotifyIcon> NewNotifyIcon(ShellNotify notify,
                                          std::chrono::milliseconds retryInterval);

}  // namespace hushway::platform::windows
