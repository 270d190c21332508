// The window shell on Linux: a GtkApplication (whose unique name on the session bus is the
// single-instance lock) with one window holding a WebKitGTK view. The page and its runtime
// module are served from inside the program under the scheme "hushway://app"; the page posts
// its calls to the script message handler "hushway", and answers and events go back by
// evaluating the runtime's receiver in the page (see app/bridge.h).
//
// Application calls run on worker threads (one task per call); window operations of the page
// run on the main thread. Run waits for the calls still running before it returns.
#pragma once

#include <atomic>
#include <memory>

#include "app/shell.h"
#include "core/wait_group.h"

namespace hushway::platform {

class GtkShell final : public app::Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  core::Result<int> Run(const app::ShellSettings& settings, app::ShellHost& host) override;
  void Emit(const std::string& name, const core::json::OrderedJson& data) override;
  void Dispatch(std::function<void()> fn) override;
  core::Result<std::string> SaveFileDialog(const app::SaveDialog& dialog) override;
  void ShowWindow() override;
  void HideWindow() override;
  void Quit() override;

  struct Gtk;  // the GTK and WebKit objects; main thread only

 private:
  std::unique_ptr<Gtk> gtk_;
  std::atomic<bool> ended_{false};  // Run's loop is over: nothing dispatched runs any more
  core::WaitGroup calls_;           // application calls still running
};

}  // namespace hushway::platform
