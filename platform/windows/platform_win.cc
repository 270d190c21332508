#include "engine/network_watch.h"
#include "platform/windows/filter_session.h"
#include "platform/windows/network_sources_win.h"
#include "platform/windows/platform.h"
#include "platform/windows/win_router.h"
#include "platform/windows/wintun_device.h"

namespace hushway::platform::windows {

core::Result<std::unique_ptr<engine::Device>> newPlatformDevice(const std::string& name,
                                                                std::int64_t) {
  return NewWintunDevice(SystemWintun(), name);
}

std::unique_ptr<engine::Router> newPlatformRouter() {
  static const auto runner = std::make_shared<SystemCommandRunner>();
  // The process's one filter session; Windows removes it when the process ends.
  static const auto killSwitch =
      std::make_shared<wfp::FilterSession>(wfp::SystemFwp(), wfp::SystemIdentity());
  return std::make_unique<WinRouter>(runner, killSwitch);
}

void WatchNetwork(std::shared_ptr<engine::NetworkListener> listener) {
  // Both live for the rest of the process: Windows may call the sources at any time.
  static engine::NetworkWatch* watch = new engine::NetworkWatch([] {
    static auto* sources = NetworkSources::Start([](std::uint64_t luid, const std::string& reason) {
                             watch->Notify(luid, reason);
                           }).release();
    (void)sources;
  });
  watch->Watch(std::move(listener));
}

}  // namespace hushway::platform::windows
