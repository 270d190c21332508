// The desktop integration on Linux: the tray as a StatusNotifierItem, notifications through
// the desktop's notification service, start-up as an XDG autostart entry and the Wi-Fi record
// from NetworkManager. The launcher entry installed with the program is the notification
// identity, so nothing is registered at start-up, and there is no location setting to open.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/desktop_link.h"
#include "platform/linux/autostart.h"

namespace hushway::platform {

struct DesktopOptions {
  std::string sessionBus;  // the tray and notifications; empty: the user's session bus
  std::string systemBus;   // NetworkManager; empty: the system bus
  std::filesystem::path autostartEntry = Autostart::UserEntry();
  std::filesystem::path exe;  // what the autostart entry starts; empty: this program
};

std::unique_ptr<app::DesktopLink> NewDesktopLink(DesktopOptions options = {});

}  // namespace hushway::platform
