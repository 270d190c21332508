// The window shell on Windows: one Win32 window holding the page in WebView2 (see
// webview2_view_win.h), the page's bridge (page_host.h), main-thread dispatch through the
// window's message queue, the common save dialog, and a single instance per user session: a
// named mutex marks the running instance, and a second launch posts a message to its window
// and ends.
//
// Threads: the thread that calls Run is the main thread; Run, the window operations, the close
// hook and the second-instance hook run there. Emit, Dispatch and SaveFileDialog may be called
// from any thread. Windows only (window_shell_win.cc).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/shell.h"
#include "platform/windows/page_host.h"

namespace hushway::platform::windows {

class WindowShell final : public app::Shell {
 public:
  // What the shell takes from outside; tests put a fake web view in WebView2's place and read
  // the message the user would have seen.
  struct Parts {
    // Opens the web view in the window `parent` (an HWND) on the main thread. A failure
    // reported later through `failed` ends the application with that text.
    std::function<core::Result<std::unique_ptr<WebView>>(
        void* parent, const app::WindowSettings& window, PageHost& page,
        std::function<void(std::string)> failed)>
        openView;
    // Tells the user why there is no window; returns once the user has read it.
    std::function<void(const std::string& title, const std::string& text)> tellUser;
  };

  // WebView2 in the window, and a message box for the user.
  WindowShell();
  explicit WindowShell(Parts parts);
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Ends at once with 0 when another instance with the same identifier runs (which is shown).
  // Fails, after telling the user, when the web view cannot be shown.
  core::Result<int> Run(const app::ShellSettings& settings, app::ShellHost& host) override;
  void Emit(const std::string& name, const core::json::OrderedJson& data) override;
  void Dispatch(std::function<void()> fn) override;
  core::Result<std::string> SaveFileDialog(const app::SaveDialog& dialog) override;
  void ShowWindow() override;
  void HideWindow() override;
  void Quit() override;

  struct Win;  // the window and what lives with it; main thread only

 private:
  Parts parts_;
  std::unique_ptr<Win> win_;
  std::atomic<void*> window_{nullptr};  // the HWND while the window exists, for Dispatch
  std::atomic<bool> ended_{false};      // Run's loop is over: nothing dispatched runs any more
};

}  // namespace hushway::platform::windows
