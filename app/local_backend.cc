#include "app/local_backend.h"

#include "engine/auth.h"
#include "engine/dialer.h"
#include "hushway/build_settings.h"

namespace hushway::app {

std::unique_ptr<localBackend> newLocalBackend(const SessionPlatform& platform) {
  engine::SetGatewayKey(std::string(build::kGatewayKey));
  auto eng = std::make_shared<engine::Engine>(std::make_unique<engine::anyConnectDialer>(),
                                              engine::Config{}, engine::PumpTimings{},
                                              platform.parts);
  eng->SetAllowLAN(true);
  auto backend = std::make_unique<localBackend>(std::move(eng));
  backend->WatchNetwork(platform.watchNetwork);
  return backend;
}

BackendChoice localBackendChoice(const SessionPlatform& platform) {
  const bool elevated = !platform.checkPrivileges || platform.checkPrivileges().has_value();
  // Only a process that may change the network can ready it (mark gateway sockets, repair a
  // crashed run).
  if (elevated && platform.prepare) platform.prepare();
  return {newLocalBackend(platform), elevated ? "local" : "local-unelevated"};
}

}  // namespace hushway::app
