// The page's side of the Windows window shell, apart from Win32 and WebView2: what the page at
// https://app.hushway may load, where it may navigate, and the bridge between its calls and the
// application (app/bridge.h). The web view and the window sit behind two small interfaces, so
// the whole plumbing runs against fakes on any system.
//
// Threads: everything here runs on the shell's main thread (the web view calls in there),
// except application calls: they run on worker threads, one per call, and their answers go
// back to the main thread through the dispatcher.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell.h"
#include "core/error.h"
#include "core/json.h"
#include "core/wait_group.h"

namespace hushway::platform::windows {

// The page's own origin; WebView2 asks the host for everything under it.
inline constexpr std::string_view kPageOrigin = "https://app.hushway";

// The web view as the shell drives it. Main thread only.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual void Navigate(const std::string& url) = 0;
  // Runs a script in the page; its result is not needed.
  virtual void Evaluate(const std::string& script) = 0;
  // The view fills the window's client area of this size.
  virtual void Resize(int width, int height) = 0;
};

// The window operations the page's runtime module offers. Main thread only.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  virtual void SetSize(int width, int height) = 0;
  virtual std::pair<int, int> Size() = 0;
  virtual void Unmaximise() = 0;
  // Hands a web address to the user's browser.
  virtual core::Status OpenURL(const std::string& url) = 0;
};

// A response to a request for the page's origin.
struct PageResource {
  int status = 200;           // 200 or 404
  std::string_view mime;      // empty for 404
  std::string_view bytes;     // lives as long as the program
};

class PageHost {
 public:
  using Dispatcher = std::function<void(std::function<void()>)>;

  // `host` and `window` outlive this object; `dispatch` runs a function on the main thread.
  PageHost(app::ShellHost& host, PageWindow& window, Dispatcher dispatch);

  // The web view the answers go to; null once it has gone. Main thread.
  void Attach(WebView* view) { view_ = view; }
  WebView* view() const { return view_; }

  // The address the page starts at, for the window's start path ("/").
  static std::string StartURL(const app::WindowSettings& window);
  // The page or runtime module for a request under the page's origin; nothing for other
  // addresses (the web view then handles them as usual, which navigation refuses anyway).
  static std::optional<PageResource> Serve(std::string_view url);
  // Only the page's own origin is ever shown in the window.
  static bool MayNavigate(std::string_view url);

  // A message the page posted; `source` is the address of the document that posted it.
  void Receive(std::string_view source, std::string_view text);
  // Runs a script of the bridge (an answer, an event) in the page, if there is one.
  void Evaluate(const std::string& script);
  // Nothing reaches the page from now on; waits for the application calls still running.
  // Main thread, after its loop has ended.
  void Finish();

 private:
  core::Result<core::json::OrderedJson> WindowCall(const std::string& name,
                                                   const core::json::Json& args);

  app::ShellHost& host_;
  PageWindow& window_;
  Dispatcher dispatch_;
  WebView* view_ = nullptr;     // main thread only; owned by the shell
  std::atomic<bool> finished_{false};
  core::WaitGroup calls_;       // application calls still running
};

}  // namespace hushway::platform::windows
