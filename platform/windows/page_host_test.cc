/*
 * Checks PageHost against fakes, with no Win32 and no real web view. The fixture posts messages as
 * the page at its own origin. Application calls reach a fake shell host on a worker thread, and
 * their answers wait in a queue until the test thread runs them, so each test decides when the
 * main thread acts. Window calls are answered inside Receive and touch neither queue nor host.
 * What the page would get is read from the scripts recorded by the fake view.
 */
#include "platform/windows/page_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge.h"
#include "app/embedded.h"
#include "tests/support/fake_shell_host.h"
#include "tests/support/fake_web_view.h"

namespace hushway::platform::windows {
namespace {

using core::json::OrderedJson;

const std::string kPage = std::string(kPageOrigin) + "/";

// The shell's main thread as the test plays it: dispatched work waits here until the test
// runs it.
class MainQueue {
 public:
  void Push(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Waits for dispatched work and runs all there is.
  void WaitAndRun() {
    std::vector<std::function<void()>> work;
    {
      std::unique_lock lock(mu_);
      // The predicate lets work pushed before the wait count and ignores spurious wakeups. There
      // is no timeout, so use this only where something is sure to be dispatched.
      cv_.wait(lock, [&] { return !work_.empty(); });
      work.swap(work_);
    }
    // Runs after the lock is released: a function that pushes more work would otherwise block on
    // the mutex this thread holds.
    for (auto& fn : work) fn();
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return work_.size();
  }
  // Runs what has been dispatched so far, without waiting.
  void RunPending() {
    // For tests in which the queue may rightly be empty, where WaitAndRun would block for good.
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(work_);
    }
    for (auto& fn : work) fn();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> work_;
};

class RecordingWindow final : public PageWindow {
 public:
  void SetSize(int w, int h) override { ops.push_back("setSize " + std::to_string(w) + "x" + std::to_string(h)); }
  // A fixed size, which the window.getSize case expects back as w 640 and h 700.
  std::pair<int, int> Size() override { return {640, 700}; }
  void Unmaximise() override { ops.push_back("unmaximise"); }
  core::Status OpenURL(const std::string& url) override {
    ops.push_back("open " + url);
    return {};
  }
  std::vector<std::string> ops;
};

class PageHostTest : public ::testing::Test {
 protected:
  PageHostTest() : page_(host_, window_, [this](std::function<void()> fn) { main_.Push(std::move(fn)); }) {
    page_.Attach(&view_);
  }
  // Waits for the workers, which use the page and the fakes, before any member is destroyed.
  ~PageHostTest() override { page_.Finish(); }

  void Post(const std::string& text) { page_.Receive(kPage, text); }

  // The order matters: page_ refers to host_ and window_ and dispatches into main_, so it is
  // declared last, built last and destroyed first.
  testing::FakeShellHost host_;
  RecordingWindow window_;
  testing::FakeWebView view_;
  MainQueue main_;
  PageHost page_;
};

TEST(PageHostServeTest, ServesOnlyThePageAndItsRuntimeAtItsOrigin) {
  struct Case {
    std::string url;
    int status;  // 0: not ours at all
    std::string_view bytes;
  };
  const std::vector<Case> cases = {
      {"https://app.hushway/", 200, app::embedded::IndexHtml()},
      {"https://app.hushway", 200, app::embedded::IndexHtml()},
      {"https://app.hushway/index.html?view=settings#top", 200, app::embedded::IndexHtml()},
      {"https://app.hushway/runtime.js", 200, app::embedded::RuntimeJs()},
      {"https://app.hushway/../windows/win.ini", 404, {}},
      {"https://app.hushway/config.yml", 404, {}},
      {"https://app.hushway.example/", 0, {}},
      {"http://app.hushway/", 0, {}},
      {"https://example.com/https://app.hushway/", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = PageHost::Serve(c.url);
    // Asserts rather than expects, because the lines below dereference the result.
    ASSERT_EQ(r.has_value(), c.status != 0);
    if (!r) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->bytes, c.bytes);
    if (c.status == 200) {
      EXPECT_FALSE(r->mime.empty());
    }
  }
  EXPECT_TRUE(PageHost::Serve("https://app.hushway/runtime.js")->mime.starts_with("text/javascript"));
  EXPECT_TRUE(PageHost::Serve("https://app.hushway/")->mime.starts_with("text/html"));
}

TEST(PageHostServeTest, NavigationStaysAtThePageOrigin) {
  EXPECT_TRUE(PageHost::MayNavigate("https://app.hushway/"));
  EXPECT_TRUE(PageHost::MayNavigate("https://app.hushway/#settings"));
  EXPECT_FALSE(PageHost::MayNavigate("https://www.example.com/"));
  EXPECT_FALSE(PageHost::MayNavigate("https://app.hushway.example.com/"));
  EXPECT_FALSE(PageHost::MayNavigate("about:blank"));
  EXPECT_FALSE(PageHost::MayNavigate("file:///C:/Windows/win.ini"));
  // The origin has no trailing slash, so the one expected here comes from the default start path.
  app::WindowSettings w;
  EXPECT_EQ(PageHost::StartURL(w), "https://app.hushway/");
}

TEST_F(PageHostTest, AppCallRunsOnAWorkerAndItsAnswerOnTheMainThread) {
  Post(R"({"id":7,"call":"main.App.SetDNS","args":["1.1.1.1"]})");
  const auto call = host_.WaitFor("call ");
  EXPECT_EQ(call.what, R"(call SetDNS ["1.1.1.1"])");
  EXPECT_NE(call.thread, std::this_thread::get_id());
  // Blocks until the worker has dispatched its answer; the script reaches the view only when this
  // thread runs it.
  main_.WaitAndRun();
  ASSERT_EQ(view_.Scripts().size(), 1u);
  // With no answer set, the fake host echoes the method and its arguments.
  const OrderedJson echo = {{"method", "SetDNS"}, {"args", OrderedJson::array({"1.1.1.1"})}};
  EXPECT_EQ(view_.Scripts()[0], app::ResolveScript(7, echo));
}

TEST_F(PageHostTest, FailedAppCallRejectsWithItsText) {
  host_.SetAnswer("SwitchServer", core::Fail("not connected"));
  Post(R"({"id":3,"call":"main.App.SwitchServer","args":["x",""]})");
  main_.WaitAndRun();
  ASSERT_EQ(view_.Scripts().size(), 1u);
  EXPECT_EQ(view_.Scripts()[0], app::ResolveScript(3, core::Fail("not connected")));
}

TEST_F(PageHostTest, WindowCallsAnswerAtOnce) {
  struct Case {
    std::string message;
    core::Result<OrderedJson> answer;
    std::vector<std::string> ops;
  };
  // "wide" is no integer, so the setSize branch is passed over and the call ends at the final
  // failure, with the same text as an unknown operation.
  const std::vector<Case> cases = {
      {R"({"id":1,"call":"window.setSize","args":[400,650]})", nullptr, {"setSize 400x650"}},
      {R"({"id":1,"call":"window.setSize","args":["wide",650]})",
       core::Fail("no shell operation window.setSize"), {}},
      {R"({"id":1,"call":"window.getSize"})", OrderedJson{{"w", 640}, {"h", 700}}, {}},
      {R"({"id":1,"call":"window.unmaximise","args":[]})", nullptr, {"unmaximise"}},
      {R"({"id":1,"call":"shell.openURL","args":["https://corvane.example/help"]})", nullptr,
       {"open https://corvane.example/help"}},
      {R"({"id":1,"call":"shell.openURL","args":["file:///C:/Windows/System32/calc.exe"]})",
       core::Fail("only http and https addresses are opened"), {}},
      {R"({"id":1,"call":"window.fly","args":[]})", core::Fail("no shell operation window.fly"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    window_.ops.clear();
    // Scripts pile up over the cases, so each one checks for exactly one more than before.
    const size_t before = view_.Scripts().size();
    Post(c.message);
    ASSERT_EQ(view_.Scripts().size(), before + 1);
    EXPECT_EQ(view_.Scripts().back(), app::ResolveScript(1, c.answer));
    EXPECT_EQ(window_.ops, c.ops);
  }
  // Neither a worker nor the dispatcher took part: the answers came within Post.
  EXPECT_EQ(main_.Pending(), 0u);
  EXPECT_TRUE(host_.Entries().empty());
}

TEST_F(PageHostTest, IgnoresOtherDocumentsAndMalformedMessages) {
  // The first two messages are well formed, so the source address alone stops them. The other
  // three come from the page but fail to parse: no JSON, no id, and args that are an object
  // instead of an array.
  page_.Receive("https://example.com/", R"({"id":1,"call":"main.App.Disconnect"})");
  page_.Receive("about:blank", R"({"id":1,"call":"window.unmaximise"})");
  Post("not json");
  Post(R"({"call":"main.App.Disconnect"})");
  Post(R"({"id":1,"call":"main.App.Connect","args":{"server":"x"}})");
  EXPECT_TRUE(view_.Scripts().empty());
  EXPECT_TRUE(window_.ops.empty());
  EXPECT_TRUE(host_.Entries().empty());
  EXPECT_EQ(main_.Pending(), 0u);
}

TEST_F(PageHostTest, AnswersForAViewThatHasGoneAreDropped) {
  Post(R"({"id":5,"call":"main.App.Status"})");
  host_.WaitFor("call Status");
  // Detached while the answer is outstanding. The answer is still dispatched, as the host has not
  // finished, and Evaluate then finds no view.
  page_.Attach(nullptr);
  main_.WaitAndRun();
  EXPECT_TRUE(view_.Scripts().empty());
}

TEST_F(PageHostTest, FinishWaitsForRunningCallsAndDeliversNothingAfter) {
  host_.Hold(true);
  Post(R"({"id":9,"call":"main.App.ExportSupportBundle","args":["{}"]})");
  host_.WaitFor("call ExportSupportBundle");
  // Finish blocks until the held call returns, so it runs on its own thread while this one
  // releases the call. Depending on timing, the worker sees the finished flag and dispatches
  // nothing, or has already queued its answer, which Evaluate then drops.
  std::thread finisher([&] { page_.Finish(); });
  host_.Hold(false);
  finisher.join();
  // The call has returned (Finish waited for it); neither its answer nor a later event
  // reaches the page.
  main_.RunPending();
  page_.Evaluate(app::EventScript("engine:update", nullptr));
  EXPECT_TRUE(view_.Scripts().empty());
}

}  // namespace
}  // namespace hushway::platform::windows
