// The desktop application's parts as this build makes them: the tunnel service when it
// answers, else the in-process engine on the system's adapter and router; the user's
// configuration folder, the embedded version and the built-in default gateway. The account and
// desktop integrations plug in here as they arrive.
#pragma once

#include <filesystem>

#include "app/app.h"
#include "app/connect.h"

namespace hushway::app {

// `serviceLog` is where the service writes its log (empty when this system has none known).
AppParts DesktopParts(const SessionPlatform& platform, const std::filesystem::path& serviceLog);

}  // namespace hushway::app
