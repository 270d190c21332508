#include "app/desktop_parts.h"

#include "app/account_link.h"
#include "app/backend_select.h"
#include "app/buildinfo.h"
#include "app/local_engine.h"
#include "app/system_info.h"
#include "engine/auth.h"
#include "hushway/build_settings.h"

namespace hushway::app {

AppParts DesktopParts(const SessionPlatform& platform, const std::filesystem::path& serviceLog,
                      std::unique_ptr<HttpClient> http, std::unique_ptr<Sealer> sealer,
                      std::unique_ptr<DesktopLink> desktop) {
  // The latency probes and the connection check knock as the sessions do, also when the
  // sessions run in the service.
  engine::SetGatewayKey(std::string(build::kGatewayKey));
  AppParts parts;
  parts.desktop = std::move(desktop);
  parts.newBackend = [platform] {
    return newBackend(platform.service, [&platform] { return localBackendChoice(platform); });
  };
  parts.configDir = configDir();
  parts.account = NewAccountLink(std::move(http), std::move(sealer), dataFolder(parts.configDir));
  parts.serviceLog = serviceLog;
  parts.version = buildinfo::EmbeddedVersion();
  parts.defaultGateway = build::kDefaultGateway;
  return parts;
}

}  // namespace hushway::app
