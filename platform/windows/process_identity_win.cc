// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <fwpmu.h>
// clang-format on

#include <memory>

#include "platform/windows/access_entry_win.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows::wfp {
namespace {

core::Error LastError(std::string_view what) {
  return core::Error::Wrap(std::string(what) + ": ", WindowsError(GetLastError()));
}

// One class of the token's information, in a buffer of the size Windows asks for.
core::Result<std::vector<std::uint8_t>> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<std::uint8_t> buf(size);
  if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) {
    return std::unexpected(LastError("read the process token"));
  }
  return buf;
}

std::vector<std::uint8_t> SidBytes(PSID sid) {
  if (!IsValidSid(sid)) return {};
  const auto* p = static_cast<const std::uint8_t*>(sid);
  return {p, p + GetLengthSid(sid)};
}

class SystemProcessIdentity final : public ProcessIdentity {
 public:
  core::Result<std::string> ExecutablePath() override {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n == path.size()) return std::unexpected(LastError("find this program's path"));
    path.resize(n);
    return Narrow(path);
  }

  core::Result<std::vector<std::uint8_t>> IdentityDescriptor() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      return std::unexpected(LastError("open the process token"));
    }
    const std::unique_ptr<void, decltype(&CloseHandle)> token(raw, CloseHandle);

    auto groupsBuf = TokenInfo(raw, TokenGroups);
    if (!groupsBuf) return std::unexpected(groupsBuf.error());
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groupsBuf->data());
    std::vector<TokenGroup> list;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      list.push_back({groups->Groups[i].Attributes, SidBytes(groups->Groups[i].Sid)});
    }
    // A service with its own SID is that SID; anything else the token's user.
    PSID sid = nullptr;
    TRUSTEE_TYPE type = TRUSTEE_IS_GROUP;
    std::vector<std::uint8_t> userBuf;
    if (const auto i = ServiceSidGroup(list)) {
      sid = groups->Groups[*i].Sid;
    } else {
      auto user = TokenInfo(raw, TokenUser);
      if (!user) return std::unexpected(user.error());
      userBuf = std::move(*user);
      sid = reinterpret_cast<const TOKEN_USER*>(userBuf.data())->User.Sid;
      type = TRUSTEE_IS_USER;
    }
    return Descriptor(sid, type);
  }

 private:
  // A self-relative descriptor whose DACL grants FWP_ACTRL_MATCH_FILTER to `sid` alone.
  static core::Result<std::vector<std::uint8_t>> Descriptor(PSID sid, TRUSTEE_TYPE type) {
    EXPLICIT_ACCESS_W access = AllowEntry(sid, type, FWP_ACTRL_MATCH_FILTER);
    PACL acl = nullptr;
    if (const DWORD rc = SetEntriesInAclW(1, &access, nullptr, &acl); rc != ERROR_SUCCESS) {
      return std::unexpected(core::Error::Wrap("build the access list: ", WindowsError(rc)));
    }
    const std::unique_ptr<ACL, decltype(&LocalFree)> owned(acl, LocalFree);
    SECURITY_DESCRIPTOR absolute;
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE)) {
      return std::unexpected(LastError("build the security descriptor"));
    }
    DWORD size = 0;
    MakeSelfRelativeSD(&absolute, nullptr, &size);
    std::vector<std::uint8_t> out(size);
    if (size == 0 || !MakeSelfRelativeSD(&absolute, out.data(), &size)) {
      return std::unexpected(LastError("build the security descriptor"));
    }
    return out;
  }
};

}  // namespace

ProcessIdentity& SystemIdentity() {
  static SystemProcessIdentity identity;
  return identity;
}

}  // namespace hushway::platform::windows::wfp
