#include <windows.h>

#include "platform/windows/platform.h"

namespace hushway::platform::windows {

core::Status CheckNetworkAdmin() {
  // Adapter, routes, resolvers and the filter session all need an elevated token; failing
  // here is clearer than failing halfway through a session.
  HANDLE token = nullptr;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool known =
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  if (token != nullptr) CloseHandle(token);
  if (!known || elevation.TokenIsElevated == 0) {
    return core::Fail(
        "needs administrator rights to create the tunnel adapter, routes and "
        "firewall (run it from a command prompt opened with \"Run as "
        "administrator\")");
  }
  return {};
}

}  // namespace hushway::platform::windows
