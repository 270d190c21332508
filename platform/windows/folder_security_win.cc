// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "platform/windows/service_log_folder.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

std::uint32_t SidText(PSID sid, std::string* out) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return GetLastError();
  *out = Narrow(text);
  LocalFree(text);
  return ERROR_SUCCESS;
}

// A descriptor made from SDDL text, freed when it goes.
class Descriptor {
 public:
  explicit Descriptor(const std::string& sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd_, nullptr)) {
      error_ = GetLastError();
    }
  }
  ~Descriptor() { LocalFree(sd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  DWORD error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

class SystemFolders final : public FolderSecurityApi {
 public:
  std::uint32_t Inspect(const std::string& path, Entry* entry) override {
    // The attributes of the entry itself: a junction or link is not followed.
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        *entry = {};
        return ERROR_SUCCESS;
      }
      return err;
    }
    entry->exists = true;
    entry->directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->reparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return ERROR_SUCCESS;
  }

  std::uint32_t Owner(const std::string& path, std::string* sid) override {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err =
        GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &sd);
    if (err != ERROR_SUCCESS) return err;
    const std::uint32_t rc = SidText(owner, sid);
    LocalFree(sd);
    return rc;
  }

  std::uint32_t ProcessUser(std::string* sid) override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buf(size);
    std::uint32_t rc = ERROR_SUCCESS;
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      rc = GetLastError();
    } else {
      rc = SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid);
    }
    CloseHandle(token);
    return rc;
  }

  std::uint32_t CreateFolder(const std::string& path, const std::string& sddl) override {
    Descriptor sd(sddl);
    if (sd.error() != ERROR_SUCCESS) return sd.error();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd.get(), FALSE};
    return CreateDirectoryW(Widen(path).c_str(), &attributes) ? ERROR_SUCCESS : GetLastError();
  }

  std::uint32_t SetProtectedDacl(const std::string& path, const std::string& sddl) override {
    Descriptor sd(sddl);
    if (sd.error() != ERROR_SUCCESS) return sd.error();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return GetLastError();
    std::wstring wide = Widen(path);
    return SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
  }
};

}  // namespace

FolderSecurityApi& SystemFolderSecurity() {
  static SystemFolders folders;
  return folders;
}

}  // namespace hushway::platform::windows
