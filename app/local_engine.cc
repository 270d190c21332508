#include "app/local_engine.h"

#include "engine/auth.h"
#include "engine/dialer.h"
#include "hushway/build_settings.h"

namespace hushway::app {

std::shared_ptr<engine::Engine> newLocalEngine(const SessionPlatform& platform) {
  engine::SetGatewayKey(std::string(build::kGatewayKey));
  auto eng = std::make_shared<engine::Engine>(std::make_unique<engine::anyConnectDialer>(),
                                              engine::Config{}, engine::PumpTimings{},
                                              platform.parts);
  eng->SetAllowLAN(true);
  if (platform.watchNetwork) platform.watchNetwork(eng);
  return eng;
}

BackendChoice localBackendChoice(const SessionPlatform& platform) {
  const bool elevated = !platform.checkPrivileges || platform.checkPrivileges().has_value();
  // Only a process that may change the network can ready it (mark gateway sockets, repair a
  // crashed run).
  if (elevated && platform.prepare) platform.prepare();
  return {newLocalEngine(platform), elevated ? "local" : "local-unelevated"};
}

}  // namespace hushway::app
