// An entry of an access list for SetEntriesInAclW. Windows only.
#pragma once

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

namespace hushway::platform::windows {

// Allows `sid` (a user, a group or of a kind not told) `rights` on the object itself only.
inline EXPLICIT_ACCESS_W AllowEntry(PSID sid, TRUSTEE_TYPE type, DWORD rights) {
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = type;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return entry;
}

}  // namespace hushway::platform::windows
