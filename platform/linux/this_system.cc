// Linux's parts of the program: the TUN adapter and netlink router, the network watcher, the
// systemd service and its Unix-socket control channel, and the GTK window of the desktop
// module, which only a window launch opens.
#include "app/this_system.h"

#include <iostream>

#include "app/app.h"
#include "app/desktop_parts.h"
#include "platform/linux/desktop_module.h"
#include "platform/linux/network_watcher.h"
#include "platform/linux/privileges.h"
#include "platform/linux/router.h"
#include "platform/linux/service_host.h"
#include "platform/linux/stop_requests.h"
#include "platform/linux/tun_device.h"

namespace hushway::app {

std::optional<int> RunSystemRole(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--service-cleanup") {
    platform::CleanUpAfterService();
    return 0;
  }
  return std::nullopt;
}

ThisSystem ComposeThisSystem(const std::vector<std::string>&) {
  namespace sys = hushway::platform;
  ThisSystem s;
  s.platform.parts.newDevice = sys::newPlatformDevice;
  s.platform.parts.newRouter = [] { return sys::newPlatformRouter(); };
  s.platform.checkPrivileges = sys::CheckNetworkAdmin;
  s.platform.prepare = [] { sys::PrepareSessions(); };
  s.platform.cleanUpAfterEndedSession = [] { return sys::RecoverAfterCrash(); };
  s.platform.watchNetwork = sys::WatchNetwork;
  s.platform.service = sys::NewServiceLink();
  s.platform.watchStopRequests = sys::WatchStopRequests;
  s.services = sys::NewServiceSystem();
  s.runDesktop = [platform = s.platform,
                  log = s.services->LogPath()](const std::vector<std::string>& args) {
    auto desktop = sys::OpenDesktopModule();
    if (!desktop) {
      std::cerr << "hushway: " << desktop.error().text() << "\n";
      return 1;
    }
    return RunDesktop(args, *desktop->shell,
                      DesktopParts(platform, log, std::move(desktop->http),
                                   std::move(desktop->sealer), std::move(desktop->desktop)));
  };
  return s;
}

}  // namespace hushway::app
