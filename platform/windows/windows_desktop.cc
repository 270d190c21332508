#include "platform/windows/windows_desktop.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "app/embedded.h"
#include "app/tray.h"
#include "core/log.h"

namespace hushway::platform::windows {
namespace {

namespace fs = std::filesystem;

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

core::json::OrderedJson Unavailable() {
  return {{"connected", false}, {"secured", false}, {"error", "unavailable"}};
}

class WindowsDesktop final : public app::TrayLink {
 public:
  explicit WindowsDesktop(WindowsDesktopParts parts) : parts_(std::move(parts)) {}
  ~WindowsDesktop() override {
    if (hasIcon_) parts_.icon->Delete();
  }

  void platformNotifyInit() override {
    RegisterNotifyIdentity(parts_.localAppData, *parts_.registry, *parts_.shell);
  }
  bool LaunchAtStartup() override { return windows::LaunchAtStartup(*parts_.registry); }
  bool SetLaunchAtStartup(bool enable) override {
    return windows::SetLaunchAtStartup(*parts_.registry, *parts_.runner, parts_.exe, enable);
  }
  core::json::OrderedJson CurrentWiFi() override { return windows::CurrentWiFi(*parts_.wlan); }
  std::optional<app::LinkGateway> DefaultGateway() override {
    return parts_.defaultGateway ? parts_.defaultGateway() : std::nullopt;
  }
  void OpenLocationSettings() override { parts_.shell->OpenUri("ms-settings:privacy-location"); }

 protected:
  bool createTray(const app::TrayLook& look, app::TrayActions actions) override {
    hasIcon_ = parts_.icon->Add(look, [actions = std::move(actions)](TrayCommand command) {
      switch (command) {
        case TrayCommand::kShow: actions.show(); break;
        case TrayCommand::kToggle: actions.toggle(); break;
        case TrayCommand::kQuit: actions.quit(); break;
      }
    });
    return hasIcon_;
  }
  bool iconShown() override { return parts_.icon->Shown(); }
  void showTray(const app::TrayLook& look) override { parts_.icon->Modify(look); }
  // Toasts need the WinRT notification runtime; the balloon is what every version shows, and
  // Windows 10 and later present it as a toast under the registered identity.
  void showNotification(const std::string& title, const std::string& message) override {
    if (hasIcon_) parts_.icon->Balloon(title, message);
  }

 private:
  WindowsDesktopParts parts_;
  bool hasIcon_ = false;  // the icon's window exists; written once by createTray
};

}  // namespace

std::vector<MenuEntry> TrayMenu(const app::TrayLook& look) {
  return {
      {0, look.status, false, false},
      {0, "", true, true},
      {int(TrayCommand::kShow), "Show Hushway", true, false},
      {int(TrayCommand::kToggle), look.action, true, false},
      {0, "", true, true},
      {int(TrayCommand::kQuit), "Quit", true, false},
  };
}

std::unique_ptr<app::DesktopLink> NewWindowsDesktop(WindowsDesktopParts parts) {
  return std::make_unique<WindowsDesktop>(std::move(parts));
}

bool LaunchAtStartup(UserRegistry& registry) {
  return registry.ReadString(kRunKey, kRunValue).has_value();
}

bool SetLaunchAtStartup(UserRegistry& registry, CommandRunner& runner, const std::string& exe,
                        bool enable) {
  // Older installations registered a scheduled task of this name; usually there is none.
  (void)runner.Execute({"schtasks", "/Delete", "/TN", "Corvane Hushway", "/F"});
  if (!registry.CreateKey(kRunKey)) return LaunchAtStartup(registry);
  if (!enable) {
    registry.DeleteValue(kRunKey, kRunValue);
  } else if (!exe.empty()) {
    // Quoted, so a path with blanks still hands "--tray" over as its own argument.
    registry.WriteString(kRunKey, kRunValue, "\"" + exe + "\" --tray");
  }
  return LaunchAtStartup(registry);
}

void RegisterNotifyIdentity(const fs::path& localAppData, UserRegistry& registry,
                            ShellCalls& shell) {
  const fs::path folder = localAppData / kAppUserModelId;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path icon = folder / "app.ico";
  if (!fs::exists(icon, ec)) {
    const std::string_view bytes = app::embedded::AppIcon();
    std::ofstream(icon, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    fs::permissions(icon,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
  }
  if (registry.CreateKey(kIdentityKey)) {
    registry.WriteString(kIdentityKey, "DisplayName", "Corvane Hushway");
    const std::u8string path = icon.u8string();
    registry.WriteString(kIdentityKey, "IconUri",
                         std::string(reinterpret_cast<const char*>(path.data()), path.size()));
  }
  shell.SetAppUserModelId(kAppUserModelId);
}

core::json::OrderedJson CurrentWiFi(WlanApi& wlan) {
  using namespace wlan_layout;
  if (!wlan.Bind()) return Unavailable();
  void* handle = nullptr;
  if (wlan.OpenHandle(2, &handle) != 0) return Unavailable();
  const std::uint8_t* list = nullptr;
  if (wlan.EnumInterfaces(handle, &list) != 0 || list == nullptr) {
    wlan.CloseHandle(handle);
    return Unavailable();
  }
  core::json::OrderedJson record = {{"connected", false}, {"secured", false}};
  const std::uint32_t count = Le32(list);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = list + kListItems + std::size_t(i) * kInterfaceSize;
    if (Le32(entry + kInterfaceState) != kStateConnected) continue;
    const std::uint8_t* attributes = nullptr;
    std::uint32_t size = 0;
    const std::uint32_t r = wlan.QueryCurrentConnection(handle, entry, &attributes, &size);
    if (r == kAccessDenied) {
      // Windows withholds the network until the user allows location access.
      record = {{"connected", true}, {"secured", false}, {"error", "location"}};
      break;
    }
    if (r != 0 || attributes == nullptr) continue;
    if (size < kAttributesSize) {
      wlan.FreeMemory(attributes);
      continue;
    }
    const std::size_t length = std::min<std::uint32_t>(Le32(attributes + kSsidLength), 32);
    const std::string name(reinterpret_cast<const char*>(attributes + kSsid), length);
    const bool secured = Le32(attributes + kSecurityEnabled) != 0;
    wlan.FreeMemory(attributes);
    record = {{"connected", true}};
    if (!name.empty()) record["ssid"] = name;
    record["secured"] = secured;
    if (name.empty()) record["error"] = "location";
    break;
  }
  wlan.FreeMemory(list);
  wlan.CloseHandle(handle);
  return record;
}

}  // namespace hushway::platform::windows
