// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "platform/windows/pipe_client_check.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

DWORD Information(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<std::uint8_t>* out) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  out->resize(size);
  return GetTokenInformation(token, what, out->data(), size, &size) ? ERROR_SUCCESS
                                                                    : GetLastError();
}

class SystemPipeClientApi final : public PipeClientApi {
 public:
  std::uint32_t ClientProcessId(void* pipe, std::uint32_t* pid) override {
    ULONG id = 0;
    if (!GetNamedPipeClientProcessId(pipe, &id)) return GetLastError();
    *pid = id;
    return ERROR_SUCCESS;
  }

  std::uint32_t ServerProcessId(void* pipe, std::uint32_t* pid) override {
    ULONG id = 0;
    if (!GetNamedPipeServerProcessId(pipe, &id)) return GetLastError();
    *pid = id;
    return ERROR_SUCCESS;
  }

  std::uint32_t OpenProcess(std::uint32_t pid, std::uint32_t access, void** process) override {
    HANDLE h = ::OpenProcess(access, FALSE, pid);
    if (h == nullptr) return GetLastError();
    *process = h;
    return ERROR_SUCCESS;
  }

  std::uint32_t ImagePath(void* process, std::string* path) override {
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return GetLastError();
    // On success size is the length without the terminating null. Keeping the rest of the buffer
    // would leave nulls in the path and spoil the comparison.
    buf.resize(size);
    *path = Narrow(buf);
    return ERROR_SUCCESS;
  }

  std::uint32_t OpenToken(void* process, std::uint32_t access, void** token) override {
    HANDLE h = nullptr;
    if (!OpenProcessToken(process, access, &h)) return GetLastError();
    *token = h;
    return ERROR_SUCCESS;
  }

  std::uint32_t TokenUser(void* token, std::string* sid) override {
    std::vector<std::uint8_t> user;
    if (const DWORD rc = Information(token, ::TokenUser, &user); rc != ERROR_SUCCESS) return rc;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
      return GetLastError();
    }
    *sid = Narrow(text);
    LocalFree(text);
    return ERROR_SUCCESS;
  }

  std::uint32_t TokenIsAdmin(void* token, bool* admin) override {
    std::vector<std::uint8_t> groups;
    if (const DWORD rc = Information(token, TokenGroups, &groups); rc != ERROR_SUCCESS) return rc;
    *admin = false;
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      const SID_AND_ATTRIBUTES& g = list->Groups[i];
      if ((g.Attributes & SE_GROUP_ENABLED) != 0 && IsWellKnownSid(g.Sid, WinBuiltinAdministratorsSid)) {
        *admin = true;
      }
    }
    return ERROR_SUCCESS;
  }

  void Close(void* handle) override { CloseHandle(handle); }

  bool SamePathText(std::string_view a, std::string_view b) override {
    const std::wstring wa = Widen(a), wb = Widen(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
  }
};

}  // namespace

std::shared_ptr<PipeClientApi> SystemPipeClients() {
  // Stateless, so one object, made on first use, serves all callers.
  static const auto api = std::make_shared<SystemPipeClientApi>();
  return api;
}

}  // namespace hushway::platform::windows
