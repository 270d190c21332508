// The desktop integration on Windows: the tray icon with its menu and balloons, the
// notification identity (AppUserModelId registry values and "app.ico"), start-up as the Run
// registry value, the Wi-Fi record from the Native Wi-Fi functions and the location settings.
// The decisions live here, over the interfaces of desktop_apis.h, and are tested everywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop_link.h"
#include "app/network_identity.h"
#include "core/json.h"
#include "platform/windows/command_runner.h"
#include "platform/windows/desktop_apis.h"

namespace hushway::platform::windows {

inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunValue[] = "Corvane Hushway";
inline constexpr char kAppUserModelId[] = "CorvaneHushway";
inline constexpr char kIdentityKey[] = "Software\\Classes\\AppUserModelId\\CorvaneHushway";

struct WindowsDesktopParts {
  std::unique_ptr<UserRegistry> registry;
  std::unique_ptr<ShellCalls> shell;
  std::unique_ptr<NotifyIcon> icon;
  std::unique_ptr<WlanApi> wlan;
  std::unique_ptr<CommandRunner> runner;
  std::filesystem::path localAppData;  // the per-user local application data folder
  std::string exe;                     // the running program's full path; empty when unknown
  // The default gateway of the network (wired networks are told apart by it); empty: none.
  std::function<std::optional<app::LinkGateway>()> defaultGateway;
};

std::unique_ptr<app::DesktopLink> NewWindowsDesktop(WindowsDesktopParts parts);

// The link over the real system (Windows only, windows_desktop_win.cc).
std::unique_ptr<app::DesktopLink> NewDesktopLink();

// The parts, each usable alone.
bool LaunchAtStartup(UserRegistry& registry);
bool SetLaunchAtStartup(UserRegistry& registry, CommandRunner& runner, const std::string& exe,
                        bool enable);
// Every failure is ignored and the next step still runs.
void RegisterNotifyIdentity(const std::filesystem::path& localAppData, UserRegistry& registry,
                            ShellCalls& shell);
core::json::OrderedJson CurrentWiFi(WlanApi& wlan);

// The records' layouts (x86-64), checked against the system's declarations in the Windows
// build.
namespace wlan_layout {
inline constexpr std::size_t kListItems = 8;        // after dwNumberOfItems and dwIndex
inline constexpr std::size_t kInterfaceSize = 532;  // GUID, 256 WCHARs, state
inline constexpr std::size_t kInterfaceState = 528;
inline constexpr std::size_t kSsidLength = 520;  // in the connection attributes
inline constexpr std::size_t kSsid = 524;
inline constexpr std::size_t kSecurityEnabled = 588;
inline constexpr std::size_t kAttributesSize = 604;
inline constexpr std::uint32_t kStateConnected = 1;
inline constexpr std::uint32_t kAccessDenied = 5;
}  // namespace wlan_layout

}  // namespace hushway::platform::windows
