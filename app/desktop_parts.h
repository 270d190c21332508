// The desktop application's parts as this build makes them: the tunnel service when it
// answers, else the in-process engine on the system's adapter and router; the user's
// configuration folder, the account service and secret store, the embedded version, the
// built-in default gateway and the system's desktop integration.
#pragma once

#include <filesystem>
#include <memory>

#include "app/app.h"
#include "app/http_client.h"
#include "app/sealer.h"
#include "app/connect.h"

namespace hushway::app {

// `serviceLog` is where the service writes its log (empty when this system has none known);
// `http` and `sealer` are the system's HTTPS client and secret sealing for the account parts;
// `desktop` is this system's tray, notifications, start-up entry and Wi-Fi status.
AppParts DesktopParts(const SessionPlatform& platform, const std::filesystem::path& serviceLog,
                      std::unique_ptr<HttpClient> http, std::unique_ptr<Sealer> sealer,
                      std::unique_ptr<DesktopLink> desktop);

}  // namespace hushway::app
