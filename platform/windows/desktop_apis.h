// The Windows facilities the desktop integration uses, each behind a narrow interface: the
// current user's registry, the shell's identity and URI calls, the notification-area icon and
// the Native Wi-Fi functions. The real ones are in *_win.cc; tests use recording fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray.h"

namespace hushway::platform::windows {

// String values under keys of HKEY_CURRENT_USER; each call opens and closes its key. Texts are
// UTF-8.
class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // Nothing when the key cannot be opened for reading or the value is missing or no string.
  virtual std::optional<std::string> ReadString(const std::string& key,
                                                const std::string& name) = 0;
  // Creates or opens the key with the rights to read and set values; false when it cannot.
  virtual bool CreateKey(const std::string& key) = 0;
  virtual bool WriteString(const std::string& key, const std::string& name,
                           const std::string& value) = 0;
  virtual bool DeleteValue(const std::string& key, const std::string& name) = 0;
};

class ShellCalls {
 public:
  virtual ~ShellCalls() = default;
  // SetCurrentProcessExplicitAppUserModelID.
  virtual void SetAppUserModelId(const std::string& id) = 0;
  // ShellExecute with the verb "open", shown normally; the outcome is ignored.
  virtual void OpenUri(const std::string& uri) = 0;
};

// What the tray's menu and icon report.
enum class TrayCommand { kShow = 1, kToggle, kQuit };

// One line of the tray's popup menu.
struct MenuEntry {
  int id = 0;  // a TrayCommand; 0 for the status line and separators
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool operator==(const MenuEntry&) const = default;
};

// The popup menu for a look, top to bottom.
std::vector<MenuEntry> TrayMenu(const app::TrayLook& look);

// The notification-area icon on a hidden window of the thread that adds it (the shell's main
// thread, whose message loop serves it). A left click reports kShow; a right click opens the
// popup menu of the current look and reports the chosen command.
class NotifyIcon {
 public:
  virtual ~NotifyIcon() = default;
  // False when there can be no icon (its window could not be made). An icon the taskbar does
  // not take at once is offered again for a while, and whenever a taskbar starts.
  virtual bool Add(const app::TrayLook& look, std::function<void(TrayCommand)> onCommand) = 0;
  // Whether the taskbar shows the icon now. Any thread.
  virtual bool Shown() = 0;
  // The icon, the tooltip and the menu's labels; main thread.
  virtual void Modify(const app::TrayLook& look) = 0;
  virtual void Delete() = 0;
  // A balloon from the icon, without sound; any thread.
  virtual void Balloon(const std::string& title, const std::string& message) = 0;
};

// The Native Wi-Fi functions of wlanapi.dll, bound by name on first use. Results are the
// functions' own error codes (0: success); the buffers are the API's records.
class WlanApi {
 public:
  virtual ~WlanApi() = default;
  // False when wlanapi.dll or WlanOpenHandle cannot be found.
  virtual bool Bind() = 0;
  virtual std::uint32_t OpenHandle(std::uint32_t clientVersion, void** handle) = 0;
  virtual void CloseHandle(void* handle) = 0;
  virtual std::uint32_t EnumInterfaces(void* handle, const std::uint8_t** list) = 0;
  // WlanQueryInterface for the current connection (opcode 7) of the interface `guid` (16
  // bytes as they stand in the interface list).
  virtual std::uint32_t QueryCurrentConnection(void* handle, const std::uint8_t* guid,
                                               const std::uint8_t** attributes,
                                               std::uint32_t* size) = 0;
  virtual void FreeMemory(const void* memory) = 0;
};

// The real ones (Windows only).
std::unique_ptr<UserRegistry> NewUserRegistry();
std::unique_ptr<ShellCalls> NewShellCalls();
std::unique_ptr<NotifyIcon> NewNotifyIcon();
std::unique_ptr<WlanApi> NewWlanApi();

}  // namespace hushway::platform::windows
