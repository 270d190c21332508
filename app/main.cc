// The hushway program: gives the session command this system's adapter and router, then
// hands the command line to the command table.
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/connect.h"
#include "engine/net/trust_store.h"

#if defined(__linux__)
#include "platform/linux/network_watcher.h"
#include "platform/linux/privileges.h"
#include "platform/linux/router.h"
#include "platform/linux/tun_device.h"
#elif defined(_WIN32)
#include "platform/windows/platform.h"
#endif

int main(int argc, char** argv) {
  // Before anything else touches OpenSSL: no configuration file is ever read.
  hushway::net::InitOpenSSL();
#if defined(__linux__)
  hushway::app::SessionPlatform platform;
  platform.parts.newDevice = hushway::platform::newPlatformDevice;
  platform.parts.newRouter = [] { return hushway::platform::newPlatformRouter(); };
  platform.checkPrivileges = hushway::platform::CheckNetworkAdmin;
  platform.prepare = [] { hushway::platform::PrepareSessions(); };
  platform.watchNetwork = hushway::platform::WatchNetwork;
  hushway::app::SetSessionPlatform(std::move(platform));
#elif defined(_WIN32)
  hushway::app::SessionPlatform platform;
  platform.parts.newDevice = hushway::platform::windows::newPlatformDevice;
  platform.parts.newRouter = [] { return hushway::platform::windows::newPlatformRouter(); };
  platform.checkPrivileges = hushway::platform::windows::CheckNetworkAdmin;
  platform.watchNetwork = hushway::platform::windows::WatchNetwork;
  hushway::app::SetSessionPlatform(std::move(platform));
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  return hushway::app::RunCommand(args, std::cout, std::cerr);
}
