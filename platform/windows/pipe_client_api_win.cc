/*
 * Answers the pipe client check from kernel32. Calls that fail return the GetLastError code and
 * leave their output untouched, so callers must look at the code first.
 */
#include <windows.h>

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

  std::uint32_t OpenProcess(std::uint32_t pid, void** process) override {
    // The leading :: selects the system function; the bare name would mean this method.
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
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

  void CloseProcess(void* process) override { CloseHandle(process); }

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
