#include "platform/windows/server_check_access.h"

#include "platform/windows/pipe_client_check.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {

core::Status AllowServerCheck(OwnObjectsApi& api) {
  const struct {
    OwnObject object;
    std::uint32_t rights;
    const char* what;
  } grants[] = {
      {OwnObject::kProcess, kProcessQueryLimitedInformation, "the service's process: "},
      {OwnObject::kPrimaryToken, kTokenQuery, "the service's token: "},
  };
  for (const auto& g : grants) {
    if (const auto rc = api.AllowInDacl(g.object, kInteractiveSid, g.rights); rc != 0) {
      return core::Fail(core::Error::Wrap(g.what, WindowsError(rc)));
    }
  }
  return {};
}

}  // namespace hushway::platform::windows
