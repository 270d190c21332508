// The window shell as the application sees it: one window that shows the embedded page, the
// bridge between the page and the application's exported methods, and the few window and
// process operations the application needs. Each system has its own shell in platform/
// (GTK with WebKitGTK on Linux, WebView2 on Windows); tests use a fake.
//
// Threads: the shell has one main thread, on which Run, the window operations, the close hook
// and the second-instance hook run. Page calls run on worker threads of the shell, several at
// once. Emit, Dispatch and SaveFileDialog may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace hushway::app {

struct WindowSettings {
  std::string name = "main";
  std::string title = "Corvane Hushway";
  int width = 1040;
  int height = 720;
  int minWidth = 380;
  int minHeight = 600;  // no maximum
  std::string startURL = "/";
  std::uint8_t background[4] = {245, 247, 250, 255};  // red, green, blue, alpha
  bool hidden = false;  // started with "--tray": the application lives in the tray
};

struct ShellSettings {
  std::string name = "Corvane Hushway";
  std::string description = "Corvane Hushway VPN";
  // Reverse-domain identifier of the single-instance lock; a second launch with the same
  // identifier hands over to the first and ends.
  std::string instanceID;
  WindowSettings window;
};

// What the shell calls in the application.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // On the main thread, once, before the page's first call.
  virtual void Startup() = 0;
  // On the main thread, once, after the last window has gone and the loop has ended.
  virtual void Shutdown() = 0;
  // A page call: `method` without its qualification, `args` a JSON array. On a worker thread.
  // The value goes back to the page as JSON; an error rejects the page's promise with its text.
  virtual core::Result<core::json::OrderedJson> Call(std::string_view method,
                                                     const core::json::Json& args) = 0;
  // The window is about to close (its close button, the window manager); false keeps it.
  virtual bool BeforeClose() = 0;
  // Another launch of the program handed over to this one.
  virtual void SecondInstance() = 0;
};

struct SaveDialog {
  std::string title;
  std::string defaultName;
  bool canCreateFolders = true;
  std::string filterName;     // "Zip archive (*.zip)"
  std::string filterPattern;  // "*.zip"
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs until the application quits; returns the process exit code. Fails only when the shell
  // cannot start at all (no display, say).
  virtual core::Result<int> Run(const ShellSettings& settings, ShellHost& host) = 0;

  // Sends an event to the page; `data` is the single payload (null for none). Any thread.
  virtual void Emit(const std::string& name, const core::json::OrderedJson& data) = 0;
  // Runs `fn` on the main thread and returns at once. Any thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Shows the window over the main window and blocks the calling worker thread until it
  // closes. The chosen path; "" when none was chosen; an error whose text contains "cancel"
  // when the user cancelled. Never on the main thread.
  virtual core::Result<std::string> SaveFileDialog(const SaveDialog& dialog) = 0;

  // Main thread only from here on.
  // Shows the window, restores it from the minimised state and gives it the focus.
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  // Ends Run: the window closes without asking the close hook again.
  virtual void Quit() = 0;
};

}  // namespace hushway::app
