// What the client's check of the pipe's server (CheckPipeServer) needs from the service. A
// LocalSystem service's process and primary token get their DACLs from LocalSystem's default
// DACL, which allows SYSTEM and the administrators only: an ordinary user's OpenProcess and
// OpenProcessToken on them are refused, so without more every user's check would fail and
// their program would fall back to an engine without rights. Before it serves, the service
// adds one entry to each DACL allowing interactive users exactly the right the check asks for
// there, keeping every entry already in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace hushway::platform::windows {

inline constexpr std::string_view kInteractiveSid = "S-1-5-4";

// This process and its primary token.
enum class OwnObject { kProcess, kPrimaryToken };

// The security calls on this process's own objects; each returns 0 or the Windows error code.
// The real implementation is server_check_access_win.cc; tests record the calls.
class OwnObjectsApi {
 public:
  virtual ~OwnObjectsApi() = default;
  // Adds to the DACL of `object` an entry allowing `trustee` (a SID string) `rights`, keeping
  // the entries there (GetSecurityInfo, SetEntriesInAclW with GRANT_ACCESS, SetSecurityInfo
  // with DACL_SECURITY_INFORMATION). An object without a DACL, open to everyone, or with such
  // an entry already, is left so.
  virtual std::uint32_t AllowInDacl(OwnObject object, std::string_view trustee,
                                    std::uint32_t rights) = 0;
};

// advapi32 of this system (Windows only, server_check_access_win.cc).
std::shared_ptr<OwnObjectsApi> SystemOwnObjects();

// Lets interactive users check this process as the pipe's server: kProcessQueryLimitedInformation
// on the process, kTokenQuery on its primary token. Fails naming the object that refused.
core::Status AllowServerCheck(OwnObjectsApi& api);

}  // namespace hushway::platform::windows
