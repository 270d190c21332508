// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "platform/windows/pipe_client_check.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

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

  std::uint32_t OpenProcess(std::uint32_t pid, void** process) override {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return GetLastError();
    *process = h;
    return ERROR_SUCCESS;
  }

  std::uint32_t ImagePath(void* process, std::string* path) override {
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return GetLastError();
    buf.resize(size);
    *path = Narrow(buf);
    return ERROR_SUCCESS;
  }

  std::uint32_t ProcessUser(void* process, std::string* sid, bool* admin) override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return GetLastError();
    const auto info = [token](TOKEN_INFORMATION_CLASS what, std::vector<std::uint8_t>* out) {
      DWORD size = 0;
      GetTokenInformation(token, what, nullptr, 0, &size);
      out->resize(size);
      return GetTokenInformation(token, what, out->data(), size, &size) ? ERROR_SUCCESS
                                                                        : GetLastError();
    };
    std::vector<std::uint8_t> user, groups;
    DWORD rc = info(TokenUser, &user);
    if (rc == ERROR_SUCCESS) rc = info(TokenGroups, &groups);
    CloseHandle(token);
    if (rc != ERROR_SUCCESS) return rc;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
      return GetLastError();
    }
    *sid = Narrow(text);
    LocalFree(text);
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

  void CloseProcess(void* process) override { CloseHandle(process); }

  bool SamePathText(std::string_view a, std::string_view b) override {
    const std::wstring wa = Widen(a), wb = Widen(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
  }
};

}  // namespace

std::shared_ptr<PipeClientApi> SystemPipeClients() {
  static const auto api = std::make_shared<SystemPipeClientApi>();
  return api;
}

}  // namespace hushway::platform::windows
