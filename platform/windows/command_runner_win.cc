#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/windows/command_line.h"
#include "platform/windows/command_runner.h"
#include "platform/windows/system_library_win.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

// Closes the handle when it goes out of scope.
class Owned {
 public:
  explicit Owned(HANDLE h = nullptr) : h_(h) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

std::wstring ProgramPath(const std::string& name) {
  if (name.find_first_of("\\/:") != std::string::npos) return Widen(name);
  std::wstring path = SystemDirectory() + L"\\" + Widen(name);
  const bool hasExe = name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0;
  if (!hasExe) path += L".exe";
  return path;
}

core::Error LastError(std::string_view what) {
  return core::Error::Wrap(std::string(what) + ": ", WindowsError(GetLastError()));
}

// Appends whatever the pipe holds now, without waiting for more: a grandchild that inherited
// the pipe may keep it open long after the tool has ended.
void Drain(HANDLE pipe, std::string& out) {
  char buf[4096];
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) return;
    out.append(buf, n);
  }
}

// The tools write their text in the code page of their console. Started without a window
// they get a console of their own, whose code page is the OEM one (850 on a German Windows),
// not UTF-8: read as UTF-8 the letters of a localised message would come out broken.
std::string ConsoleText(const std::string& bytes) {
  if (bytes.empty()) return bytes;
  const UINT cp = GetOEMCP();
  const int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), wide.data(), n);
  return Narrow(wide);
}

}  // namespace

core::Result<ProcessExit> SystemCommandRunner::Execute(const std::vector<std::string>& args) {
  const std::wstring program = ProgramPath(args.at(0));
  std::wstring line = Widen(CommandLine(args));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Owned readEnd, writeEnd;
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0))
    return std::unexpected(LastError("pipe"));
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  Owned input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
  if (input.get() == INVALID_HANDLE_VALUE) return std::unexpected(LastError("open NUL"));

  // Only these two handles go to the child, not whatever other threads have open.
  HANDLE inherited[] = {input.get(), writeEnd.get()};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listBuf(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return std::unexpected(LastError("attribute list"));
  }
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                      nullptr, &si.StartupInfo, &pi);
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!started) {
    return std::unexpected(
        core::Error::Wrap(fmt::format("start {}: ", Narrow(program)), WindowsError(startError)));
  }
  Owned process(pi.hProcess), thread(pi.hThread);
  // Our copies; the child holds its own, so the pipe breaks when it ends.
  writeEnd.reset();
  input.reset();

  ProcessExit exit;
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  while (true) {
    Drain(readEnd.get(), exit.output);
    if (WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      return core::Fail(fmt::format("did not finish within {:g}s and was ended",
                                    std::chrono::duration<double>(limit_).count()),
                        core::ErrorKind::kTimeout);
    }
  }
  Drain(readEnd.get(), exit.output);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return std::unexpected(LastError("exit code"));
  exit.code = code;
  exit.output = ConsoleText(exit.output);
  return exit;
}

}  // namespace hushway::platform::windows
