// Windows' parts of the program: the Wintun adapter and netsh router with the filtering
// platform's kill switch, the network and power watcher, the service manager and its named
// pipe, and the Win32 window with WebView2.
#include "app/this_system.h"

#include "app/app.h"
#include "app/desktop_parts.h"
#include "platform/windows/console.h"
#include "platform/windows/dpapi_sealer.h"
#include "platform/windows/platform.h"
#include "platform/windows/window_shell.h"
#include "platform/windows/windows_desktop.h"
#include "platform/windows/winhttp_client.h"

namespace hushway::app {

std::optional<int> RunSystemRole(const std::vector<std::string>&) { return std::nullopt; }

ThisSystem ComposeThisSystem(const std::vector<std::string>& args) {
  namespace sys = hushway::platform::windows;
  // A command or a service role writes to the console it was started from.
  if (!IsDesktopLaunch(args)) sys::UseParentConsole();
  ThisSystem s;
  s.platform.parts.newDevice = sys::newPlatformDevice;
  s.platform.parts.newRouter = [] { return sys::newPlatformRouter(); };
  s.platform.checkPrivileges = sys::CheckNetworkAdmin;
  s.platform.watchNetwork = sys::WatchNetwork;
  s.platform.service = sys::NewServiceLink();
  s.platform.watchStopRequests = sys::WatchStopRequests;
  s.services = sys::NewServiceSystem();
  s.runDesktop = [platform = s.platform,
                  log = s.services->LogPath()](const std::vector<std::string>& launch) {
    sys::WindowShell shell;
    return RunDesktop(launch, shell,
                      DesktopParts(platform, log, hushway::platform::newPlatformHttpClient(),
                                   hushway::platform::newPlatformSealer(),
                                   sys::NewDesktopLink()));
  };
  return s;
}

}  // namespace hushway::app
