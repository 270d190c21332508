// The hushway program: gives the session command and the desktop application this system's
// adapter, router and window, then runs the desktop application (no arguments, or "--tray")
// or hands the command line to the command table.
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/connect.h"
#include "app/desktop_parts.h"
#include "engine/net/trust_store.h"

#if defined(__linux__)
#include "platform/linux/network_watcher.h"
#include "platform/linux/privileges.h"
#include "platform/linux/router.h"
#include "platform/linux/shell_gtk.h"
#include "platform/linux/tun_device.h"
#endif

int main(int argc, char** argv) {
  // Before anything else touches OpenSSL: no configuration file is ever read.
  hushway::net::InitOpenSSL();
  const std::vector<std::string> args(argv + 1, argv + argc);
#if defined(__linux__)
  hushway::app::SessionPlatform platform;
  platform.parts.newDevice = hushway::platform::newPlatformDevice;
  platform.parts.newRouter = [] { return hushway::platform::newPlatformRouter(); };
  platform.checkPrivileges = hushway::platform::CheckNetworkAdmin;
  platform.prepare = [] { hushway::platform::PrepareSessions(); };
  platform.watchNetwork = hushway::platform::WatchNetwork;
  hushway::app::SetSessionPlatform(platform);
  if (args.empty() || (args.size() == 1 && hushway::app::HasTrayFlag(args))) {
    hushway::platform::GtkShell shell;
    return hushway::app::RunDesktop(
        args, shell, hushway::app::DesktopParts(platform, "/var/log/hushway/service.log"));
  }
#endif
  return hushway::app::RunCommand(args, std::cout, std::cerr);
}
