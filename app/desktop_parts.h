// The desktop application's parts as this build makes them: the tunnel service when it
// answers, else the in-process engine on the system's adapter and router; the user's
// configuration folder, the embedded version, the built-in default gateway and the system's
// desktop integration. The account integration plugs in here as it arrives.
#pragma once

#include <filesystem>
#include <memory>

#include "app/app.h"
#include "app/connect.h"

namespace hushway::app {

// `serviceLog` is where the service writes its log (empty when this system has none known);
// `desktop` is this system's tray, notifications, start-up entry and Wi-Fi status.
AppParts DesktopParts(const SessionPlatform& platform, const std::filesystem::path& serviceLog,
                      std::unique_ptr<DesktopLink> desktop);

}  // namespace hushway::app
