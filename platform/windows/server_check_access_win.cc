// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "platform/windows/access_entry_win.h"
#include "platform/windows/server_check_access.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

// Whether `dacl` has an entry allowing `trustee` all of `rights`.
bool Allows(const ACL& dacl, PSID trustee, DWORD rights) {
  for (DWORD i = 0; i < dacl.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(&dacl), i, &ace)) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
        (allowed->Mask & rights) == rights && EqualSid(&allowed->SidStart, trustee)) {
      return true;
    }
  }
  return false;
}

DWORD AllowInObjectDacl(HANDLE object, PSID trustee, DWORD rights) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, &dacl, nullptr, &sd);
  // No DACL at all lets everyone in already; a new one would shut everyone else out. An entry
  // already in place is not added again (not every system merges a granted one into it).
  if (rc == ERROR_SUCCESS && dacl != nullptr && !Allows(*dacl, trustee, rights)) {
    EXPLICIT_ACCESS_W entry = AllowEntry(trustee, TRUSTEE_IS_UNKNOWN, rights);
    PACL extended = nullptr;
    rc = SetEntriesInAclW(1, &entry, dacl, &extended);
    if (rc == ERROR_SUCCESS) {
      rc = SetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                           extended, nullptr);
      LocalFree(extended);
    }
  }
  LocalFree(sd);
  return rc;
}

class SystemOwnObjectsApi final : public OwnObjectsApi {
 public:
  std::uint32_t AllowInDacl(OwnObject object, std::string_view trustee,
                            std::uint32_t rights) override {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(Widen(trustee).c_str(), &sid)) return GetLastError();
    DWORD rc = ERROR_SUCCESS;
    if (object == OwnObject::kProcess) {
      rc = AllowInObjectDacl(GetCurrentProcess(), sid, rights);
    } else {
      HANDLE token = nullptr;
      if (OpenProcessToken(GetCurrentProcess(), READ_CONTROL | WRITE_DAC, &token)) {
        rc = AllowInObjectDacl(token, sid, rights);
        CloseHandle(token);
      } else {
        rc = GetLastError();
      }
    }
    LocalFree(sid);
    return rc;
  }
};

}  // namespace

std::shared_ptr<OwnObjectsApi> SystemOwnObjects() {
  static const auto api = std::make_shared<SystemOwnObjectsApi>();
  return api;
}

}  // namespace hushway::platform::windows
