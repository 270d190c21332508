#include "platform/windows/window_shell.h"

#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/bridge.h"
#include "platform/windows/webview2_view_win.h"
#include "platform/windows/wide_text.h"
#include "tests/support/fake_shell_host.h"
#include "tests/support/fake_web_view.h"

namespace hushway::platform::windows {
namespace {

using core::json::OrderedJson;

// Hands the shell's calls to a FakeWebView the test owns, so the record outlives the view the
// shell destroys with its window.
class ForwardingView final : public WebView {
 public:
  explicit ForwardingView(testing::FakeWebView& to) : to_(to) {}
  void Navigate(const std::string& url) override { to_.Navigate(url); }
  void Evaluate(const std::string& script) override { to_.Evaluate(script); }
  void Resize(int w, int h) override { to_.Resize(w, h); }

 private:
  testing::FakeWebView& to_;
};

// One run of a shell on a thread of its own (the shell's main thread), with a fake web view
// and a recorded message for the user.
class ShellRun {
 public:
  explicit ShellRun(const std::string& test, bool hidden = false)
      : shell_(WindowShell::Parts{
            [this](void*, const app::WindowSettings&, PageHost& page,
                   std::function<void(std::string)> failed)
                -> core::Result<std::unique_ptr<WebView>> {
              page_ = &page;
              failed_ = std::move(failed);
              return std::make_unique<ForwardingView>(view);
            },
            [this](const std::string& title, const std::string& text) {
              told.push_back(title + ": " + text);
            }}) {
    settings.instanceID = fmt::format("test.hushway.{}.{}", test, GetCurrentProcessId());
    settings.window.hidden = hidden;
    // Smaller than the application's own size, which a headless screen may not hold: a window
    // is never made larger than the screen.
    settings.window.width = 900;
    settings.window.height = 650;
  }
  ~ShellRun() {
    if (thread_.joinable()) {
      shell_.Dispatch([this] { shell_.Quit(); });
      thread_.join();
    }
  }

  // Starts the shell and waits until it has started the application.
  void Start() {
    auto done = std::make_shared<std::promise<core::Result<int>>>();
    result_ = done->get_future();
    thread_ = std::thread([this, done] {
      mainThread_ = std::this_thread::get_id();
      done->set_value(shell_.Run(settings, host));
    });
    host.WaitFor("startup");
  }
  // Waits for Run to return.
  core::Result<int> Finish() {
    thread_.join();
    return result_.get();
  }
  // Runs `fn` on the shell's main thread and waits for it.
  void OnMain(std::function<void()> fn) {
    std::promise<void> ran;
    shell_.Dispatch([&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  // The page posts a message.
  void Post(const std::string& text) {
    OnMain([&] { page_->Receive(std::string(kPageOrigin) + "/", text); });
  }
  void FailView(const std::string& text) {
    OnMain([&] { failed_(text); });
  }
  HWND Window() const {
    return FindWindowW(Widen("Hushway:" + settings.instanceID).c_str(), nullptr);
  }
  std::thread::id MainThread() const { return mainThread_; }
  WindowShell& shell() { return shell_; }

  app::ShellSettings settings;
  testing::FakeShellHost host;
  testing::FakeWebView view;
  std::vector<std::string> told;  // written on the shell's thread; read after Finish

 private:
  WindowShell shell_;
  PageHost* page_ = nullptr;  // set on the shell's thread before the application starts
  std::function<void(std::string)> failed_;
  std::thread thread_;
  std::thread::id mainThread_;
  std::future<core::Result<int>> result_;
};

SIZE ClientSize(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

TEST(WindowShellTest, ShowsThePageInAWindowWithTheApplicationsSettings) {
  ShellRun run("window");
  run.Start();
  HWND hwnd = run.Window();
  ASSERT_NE(hwnd, nullptr);
  wchar_t title[64]{};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(Narrow(title), "Corvane Hushway");
  EXPECT_TRUE(IsWindowVisible(hwnd));
  const SIZE client = ClientSize(hwnd);
  EXPECT_EQ(client.cx, 900);
  EXPECT_EQ(client.cy, 650);
  // The view fills the client area and shows the page from its origin.
  EXPECT_EQ(run.view.LastSize(), std::make_pair(900, 650));
  EXPECT_EQ(run.view.Navigations(), std::vector<std::string>{"https://app.hushway/"});
  // The window cannot be made smaller than the page's minimum.
  MINMAXINFO mmi{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  RECT outer{0, 0, 380, 600};
  AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
  EXPECT_EQ(mmi.ptMinTrackSize.x, outer.right - outer.left);
  EXPECT_EQ(mmi.ptMinTrackSize.y, outer.bottom - outer.top);

  run.OnMain([&] { run.shell().Quit(); });
  ASSERT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.host.What(), (std::vector<std::string>{"startup", "shutdown"}));
  EXPECT_EQ(run.host.Entries()[0].thread, run.MainThread());
  EXPECT_EQ(run.host.Entries()[1].thread, run.MainThread());
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_TRUE(run.told.empty());
}

TEST(WindowShellTest, PageCallsEventsAndDispatchedWorkGoThroughTheMessageLoop) {
  ShellRun run("bridge");
  run.Start();
  std::promise<std::thread::id> ranOn;
  std::thread([&] { run.shell().Dispatch([&] { ranOn.set_value(std::this_thread::get_id()); }); }).join();
  EXPECT_EQ(ranOn.get_future().get(), run.MainThread());

  run.Post(R"({"id":4,"call":"main.App.BackendMode","args":[]})");
  const OrderedJson echo = {{"method", "BackendMode"}, {"args", OrderedJson::array()}};
  EXPECT_EQ(run.view.WaitForScript("resolve(4,"), app::ResolveScript(4, echo));
  EXPECT_NE(run.host.WaitFor("call BackendMode").thread, run.MainThread());

  std::thread([&] { run.shell().Emit("engine:update", OrderedJson{{"state", "connecting"}}); }).join();
  EXPECT_EQ(run.view.WaitForScript("engine:update"),
            app::EventScript("engine:update", OrderedJson{{"state", "connecting"}}));

  run.Post(R"({"id":5,"call":"window.getSize"})");
  EXPECT_EQ(run.view.WaitForScript("resolve(5,"),
            app::ResolveScript(5, OrderedJson{{"w", 900}, {"h", 650}}));

  // The page's own resize reaches the window and, through it, the view.
  run.Post(R"({"id":6,"call":"window.setSize","args":[700,620]})");
  EXPECT_EQ(run.view.WaitForScript("resolve(6,"), app::ResolveScript(6, nullptr));
  const SIZE client = ClientSize(run.Window());
  EXPECT_EQ(client.cx, 700);
  EXPECT_EQ(client.cy, 620);
  EXPECT_EQ(run.view.LastSize(), std::make_pair(700, 620));
}

TEST(WindowShellTest, TheCloseHookDecidesWhetherTheWindowCloses) {
  ShellRun run("close");
  run.Start();
  HWND hwnd = run.Window();
  run.host.SetAllowClose(false);
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd));
  run.host.SetAllowClose(true);
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  ASSERT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.host.What(), (std::vector<std::string>{"startup", "close", "close", "shutdown"}));
}

TEST(WindowShellTest, TrayStartKeepsTheWindowHiddenUntilShown) {
  ShellRun run("hidden", /*hidden=*/true);
  run.Start();
  HWND hwnd = run.Window();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  run.OnMain([&] { run.shell().ShowWindow(); });
  EXPECT_TRUE(IsWindowVisible(hwnd));
  run.OnMain([&] { run.shell().HideWindow(); });
  EXPECT_FALSE(IsWindowVisible(hwnd));
}

TEST(WindowShellTest, ASecondLaunchHandsOverToTheFirstAndEnds) {
  ShellRun first("single");
  first.Start();
  ShellRun second("single");
  // The second launch runs on this thread: it finds the first and returns at once.
  ASSERT_EQ(second.shell().Run(second.settings, second.host), 0);
  EXPECT_TRUE(second.host.Entries().empty());
  EXPECT_TRUE(second.view.Navigations().empty());
  const auto handed = first.host.WaitFor("second");
  EXPECT_EQ(handed.thread, first.MainThread());
  EXPECT_EQ(FindWindowW(Widen("Hushway:" + first.settings.instanceID).c_str(), nullptr),
            first.Window());
}

TEST(WindowShellTest, AViewThatFailsLaterEndsTheApplicationAfterTellingTheUser) {
  ShellRun run("fails");
  run.Start();
  run.FailView("WebView2 did not start: The system cannot find the file specified.");
  const auto ran = run.Finish();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "WebView2 did not start: The system cannot find the file specified.");
  EXPECT_EQ(run.told, std::vector<std::string>{
                          "Corvane Hushway: WebView2 did not start: The system cannot find the file specified."});
  EXPECT_EQ(run.host.What(), (std::vector<std::string>{"startup", "shutdown"}));
}

TEST(WindowShellTest, SaveDialogAfterTheWindowHasGoneIsCancelled) {
  ShellRun run("save");
  run.Start();
  run.OnMain([&] { run.shell().Quit(); });
  ASSERT_EQ(run.Finish(), 0);
  const auto chosen = run.shell().SaveFileDialog({"Save", "bundle.zip", true, "Zip archive (*.zip)", "*.zip"});
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().text().find("cancel"), std::string::npos);
}

// Without WebView2Loader.dll beside the program (as in the test folder), the real web view
// fails at once: the user is told why, and the application never starts.
TEST(WindowShellTest, WithoutWebView2TheUserIsToldAndRunFails) {
  std::vector<std::string> told;
  WindowShell shell(WindowShell::Parts{
      [](void* parent, const app::WindowSettings& window, PageHost& page,
         std::function<void(std::string)> failed) {
        return OpenWebView2(static_cast<HWND>(parent), window,
                            std::filesystem::temp_directory_path() / "hushway-webview-test", page,
                            std::move(failed));
      },
      [&](const std::string& title, const std::string& text) { told.push_back(title + ": " + text); }});
  app::ShellSettings settings;
  settings.instanceID = fmt::format("test.hushway.missing.{}", GetCurrentProcessId());
  testing::FakeShellHost host;
  const auto ran = shell.Run(settings, host);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().text().find("WebView2"), std::string::npos) << ran.error().text();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Corvane Hushway: " + ran.error().text());
  EXPECT_TRUE(host.Entries().empty());
  EXPECT_EQ(FindWindowW(Widen("Hushway:" + settings.instanceID).c_str(), nullptr), nullptr);
}

}  // namespace
}  // namespace hushway::platform::windows
