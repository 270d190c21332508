// The hushway program: gives the command table, the service roles and the desktop application
// this system's adapter, router, service and window, then runs what the command line selects:
// a service role, the desktop application (no arguments, or "--tray") or a command.
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/buildinfo.h"
#include "app/commands.h"
#include "app/connect.h"
#include "app/desktop_parts.h"
#include "app/service.h"
#include "engine/net/trust_store.h"

#if defined(__linux__)
#include "platform/linux/desktop_module.h"
#include "platform/linux/network_watcher.h"
#include "platform/linux/privileges.h"
#include "platform/linux/router.h"
#include "platform/linux/service_host.h"
#include "platform/linux/stop_requests.h"
#include "platform/linux/tun_device.h"
#elif defined(_WIN32)
#include "platform/windows/console.h"
#include "platform/windows/dpapi_sealer.h"
#include "platform/windows/platform.h"
#include "platform/windows/window_shell.h"
#include "platform/windows/windows_desktop.h"
#include "platform/windows/winhttp_client.h"
#endif

namespace {

// The size test matters: a tray flag next to other arguments is not a desktop launch and goes on
// to the command table, unless a service role takes it first.
bool IsDesktopLaunch(const std::vector<std::string>& args) {
  return args.empty() || (args.size() == 1 && hushway::app::HasTrayFlag(args));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else touches OpenSSL: no configuration file is ever read.
  hushway::net::InitOpenSSL();
  // Leaves out argv[0], the program's own name, so args[0] is the first real argument and an empty
  // list means a bare start.
  const std::vector<std::string> args(argv + 1, argv + argc);
  hushway::app::SessionPlatform platform;
#if defined(__linux__)
  namespace sys = hushway::platform;
  // Handled before any part of the platform is set up, and only when it is the sole argument.
  if (args.size() == 1 && args[0] == "--service-cleanup") {
    sys::CleanUpAfterService();
    return 0;
  }
  platform.parts.newDevice = sys::newPlatformDevice;
  platform.parts.newRouter = [] { return sys::newPlatformRouter(); };
  platform.checkPrivileges = sys::CheckNetworkAdmin;
  platform.prepare = [] { sys::PrepareSessions(); };
  platform.watchNetwork = sys::WatchNetwork;
  platform.service = sys::NewServiceLink();
  platform.watchStopRequests = sys::WatchStopRequests;
  auto services = sys::NewServiceSystem();
#elif defined(_WIN32)
  namespace sys = hushway::platform::windows;
  if (!IsDesktopLaunch(args)) sys::UseParentConsole();
  platform.parts.newDevice = sys::newPlatformDevice;
  platform.parts.newRouter = [] { return sys::newPlatformRouter(); };
  platform.checkPrivileges = sys::CheckNetworkAdmin;
  // prepare is not set in this branch, so it keeps its default here.
  platform.watchNetwork = sys::WatchNetwork;
  platform.service = sys::NewServiceLink();
  platform.watchStopRequests = sys::WatchStopRequests;
  auto services = sys::NewServiceSystem();
#endif
  // Comes after the assignments above and before the dispatch below, because RunCommand, unlike
  // the other two paths, is not handed the platform.
  hushway::app::SetSessionPlatform(platform);
  int exitCode = 0;
  // True means a service role took the arguments and exitCode holds its result. Asked first, so
  // such a call never goes on to open a window or run a command.
  if (hushway::app::handleServiceCommand(args, *services, platform,
                                         hushway::app::buildinfo::EmbeddedVersion(), std::cerr,
                                         exitCode)) {
    return exitCode;
  }
#if defined(__linux__)
  if (IsDesktopLaunch(args)) {
    // This local keeps the module's result alive until RunDesktop returns, since the shell handed
    // over is the one it holds; the other three parts are moved out of it.
    auto desktop = sys::OpenDesktopModule();
    // Only a desktop launch needs the module, so commands still work where it cannot be opened.
    if (!desktop) {
      std::cerr << "hushway: " << desktop.error().text() << "\n";
      return 1;
    }
    return hushway::app::RunDesktop(
        args, *desktop->shell,
        hushway::app::DesktopParts(platform, services->LogPath(), std::move(desktop->http),
                                   std::move(desktop->sealer), std::move(desktop->desktop)));
  }
#elif defined(_WIN32)
  if (IsDesktopLaunch(args)) {
    // Declared outside the call so that the window shell outlives RunDesktop.
    sys::WindowShell shell;
    return hushway::app::RunDesktop(
        args, shell,
        hushway::app::DesktopParts(platform, services->LogPath(),
                                   hushway::platform::newPlatformHttpClient(),
                                   hushway::platform::newPlatformSealer(), sys::NewDesktopLink()));
  }
#endif
  return hushway::app::RunCommand(args, std::cout, std::cerr);
}
