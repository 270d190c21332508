#include <windows.h>
#include <shellapi.h>

#include "platform/windows/desktop_apis.h"
#include "platform/windows/system_library_win.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

using SetAppIdFn = HRESULT(WINAPI*)(PCWSTR);

class SystemShellCalls final : public ShellCalls {
 public:
  void SetAppUserModelId(const std::string& id) override {
    auto shell32 = LoadSystemLibrary(L"shell32.dll");
    if (!shell32) return;
    auto set = Export<SetAppIdFn>(*shell32, "shell32.dll",
                                  "SetCurrentProcessExplicitAppUserModelID");
    if (set) (*set)(Widen(id).c_str());
  }
  void OpenUri(const std::string& uri) override {
    ShellExecuteW(nullptr, L"open", Widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
};

}  // namespace

std::unique_ptr<ShellCalls> NewShellCalls() { return std::make_unique<SystemShellCalls>(); }

}  // namespace hushway::platform::windows
