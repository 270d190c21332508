#include "app/tray.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/app.h"
#include "core/log.h"
#include "tests/support/fake_control.h"
#include "tests/support/fake_shell.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeControl;
using testing::FakeShell;

engine::Snapshot Snap(std::string state, bool blocking = false) {
  engine::Snapshot s;
  s.State = std::move(state);
  s.Blocking = blocking;
  return s;
}

TEST(TrayLook, EachStateShowsItsIconTooltipAndLabels) {
  struct Case {
    engine::Snapshot snapshot;
    TrayLook want;
  } cases[] = {
      {Snap("connected"), {true, "Hushway — connected", "Connected", "Disconnect"}},
      {Snap("connected", true), {true, "Hushway — connected", "Connected", "Disconnect"}},
      {Snap("connecting"), {false, "Hushway — connecting…", "Connecting…", "Disconnect"}},
      {Snap("reconnecting", true),
       {false, "Hushway — reconnecting…", "Reconnecting…", "Disconnect"}},
      {Snap("error", true),
       {false, "Hushway — traffic blocked (kill switch)", "Traffic blocked (kill switch)",
        "Disconnect"}},
      {Snap("disconnected", true),
       {false, "Hushway — traffic blocked (kill switch)", "Traffic blocked (kill switch)",
        "Disconnect"}},
      {Snap("error"), {false, "Hushway — disconnected", "Disconnected", "Connect"}},
      {Snap("disconnected"), TrayLook()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot.State + (c.snapshot.Blocking ? " blocking" : ""));
    EXPECT_EQ(trayLook(c.snapshot), c.want);
  }
  EXPECT_EQ(TrayLook().tooltip, "Hushway — disconnected");
}

TEST(NotificationText, EachTransitionGivesItsWordsOrNone) {
  struct Case {
    const char* name;
    std::string previous, state;
    std::string label, endpoint, serverIP, error, reason;
    bool blocking, switching;
    std::optional<std::string> want;
    bool flagRead;  // the switch flag was consumed
  } cases[] = {
      {"first connect", "", "connected", "Oslo, NO", "oslo.gw.test", "203.0.113.5", "", "",
       false, false, "Connected — Oslo, NO · 203.0.113.5", false},
      {"connect, endpoint stands in for the label", "connecting", "connected", "",
       "oslo.gw.test", "203.0.113.5", "", "", false, false,
       "Connected — oslo.gw.test · 203.0.113.5", false},
      {"connect with the address alone", "connecting", "connected", "", "", "203.0.113.5", "",
       "", false, false, "Connected — 203.0.113.5", false},
      {"connect with the label alone", "connecting", "connected", "Oslo, NO", "", "", "", "",
       false, false, "Connected — Oslo, NO", false},
      {"connect without detail", "connecting", "connected", "", "", "", "", "", false, false,
       "Connected — you're protected.", false},
      {"a switch pending while first connecting is not a switch", "connecting", "connected",
       "Oslo, NO", "", "", "", "", false, true, "Connected — Oslo, NO", false},
      {"switch", "reconnecting", "connected", "Paris, FR", "par.gw.test", "198.51.100.7", "",
       "", false, true, "Switched — Paris, FR · 198.51.100.7", true},
      {"reconnect after a drop", "reconnecting", "connected", "Oslo, NO", "", "203.0.113.5", "",
       "", false, false, "Reconnected — Oslo, NO · 203.0.113.5", true},
      {"reconnect without detail", "reconnecting", "connected", "", "", "", "", "", false,
       false, "Reconnected — you're protected again.", true},
      {"drop", "connected", "reconnecting", "", "", "", "read: connection reset", "", false,
       false, "Connection interrupted — reconnecting…", false},
      {"renewal", "connected", "reconnecting", "", "", "", "renewing session", "", false, false,
       std::nullopt, false},
      {"switch begins", "connected", "reconnecting", "", "", "", "switching server", "", false,
       true, std::nullopt, false},
      {"retry from a block", "error", "reconnecting", "", "", "", "retrying", "", true, false,
       std::nullopt, false},
      {"disconnect while connected", "connected", "disconnected", "", "", "", "", "", false,
       false, "Disconnected.", false},
      {"disconnect while reconnecting", "reconnecting", "disconnected", "", "", "", "", "",
       false, false, "Disconnected.", false},
      {"disconnect after connecting", "connecting", "disconnected", "", "", "", "", "", false,
       false, std::nullopt, false},
      {"disconnect after an error", "error", "disconnected", "", "", "", "", "", false, false,
       std::nullopt, false},
      {"first state disconnected", "", "disconnected", "", "", "", "", "", false, false,
       std::nullopt, false},
      {"connecting", "disconnected", "connecting", "Oslo, NO", "", "", "", "", false, false,
       std::nullopt, false},
      {"refusal under the kill switch", "reconnecting", "error", "", "", "", "login failed",
       "login_rejected", true, true,
       "The server refused your login. Internet is blocked by the kill switch — open Hushway.",
       true},
      {"refusal", "connecting", "error", "", "", "", "login failed", "login_rejected", false,
       false, "The server refused your login. Open Hushway for details.", true},
      {"kill-switch hold after a failed switch", "reconnecting", "error", "", "", "",
       "reconnect budget exhausted", "", true, true, "reconnect budget exhausted", true},
      {"error without text", "connecting", "error", "", "", "", "", "", false, false,
       "Connection error.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool flag = c.switching;
    StateChange change;
    change.snapshot = Snap(c.state, c.blocking);
    change.snapshot.Endpoint = c.endpoint;
    change.snapshot.ServerIP = c.serverIP;
    change.snapshot.Error = c.error;
    change.snapshot.Reason = c.reason;
    change.previous = c.previous;
    change.label = c.label;
    change.takeSwitching = [&flag] { return std::exchange(flag, false); };
    EXPECT_EQ(notificationText(change), c.want);
    EXPECT_EQ(!flag, c.switching ? c.flagRead : true) << "flag left " << flag;
  }
}

// A tray that records what reaches the system.
class RecordingTray final : public TrayLink {
 public:
  explicit RecordingTray(bool available = true) : available_(available) {}
  void platformNotifyInit() override {}
  bool LaunchAtStartup() override { return false; }
  bool SetLaunchAtStartup(bool) override { return false; }
  core::json::OrderedJson CurrentWiFi() override { return nullptr; }
  void OpenLocationSettings() override {}

  std::vector<TrayLook> looks;
  std::vector<std::string> notes;  // "title|message"
  TrayActions actions;

 protected:
  bool createTray(const TrayLook& look, TrayActions a) override {
    looks.push_back(look);
    actions = std::move(a);
    return available_;
  }
  void showTray(const TrayLook& look) override { looks.push_back(look); }
  void showNotification(const std::string& title, const std::string& message) override {
    notes.push_back(title + "|" + message);
  }

 private:
  bool available_;
};

TrayActions CountingActions(std::vector<std::string>& calls, bool& quitting) {
  return {.show = [&] { calls.push_back("show"); },
          .toggle = [&] { calls.push_back("toggle"); },
          .quit = [&] { calls.push_back("quit"); },
          .quitting = [&] { return quitting; }};
}

TEST(TrayLink, ChangesReachTheTrayOnlyOnTheMainThreadAndNotWhileQuitting) {
  FakeShell shell;
  RecordingTray tray;
  std::vector<std::string> calls;
  bool quitting = false;
  tray.setupTray(shell, CountingActions(calls, quitting));
  ASSERT_TRUE(tray.HasTray());
  EXPECT_EQ(tray.looks, std::vector<TrayLook>{TrayLook()});

  tray.updateTray(Snap("connected"));
  EXPECT_EQ(tray.looks.size(), 1u);  // not before the main thread runs it
  shell.RunDispatched();
  ASSERT_EQ(tray.looks.size(), 2u);
  EXPECT_TRUE(tray.looks.back().connected);

  // Posted before quitting, run after: dropped on the main thread's side.
  tray.updateTray(Snap("reconnecting"));
  quitting = true;
  shell.RunDispatched();
  // After quitting nothing is posted at all.
  tray.updateTray(Snap("disconnected"));
  shell.RunDispatched();
  EXPECT_EQ(tray.looks.size(), 2u);
}

TEST(TrayLink, MenuActionsRunOnTheMainThread) {
  FakeShell shell;
  RecordingTray tray;
  std::vector<std::string> calls;
  bool quitting = false;
  tray.setupTray(shell, CountingActions(calls, quitting));
  tray.actions.show();
  tray.actions.toggle();
  tray.actions.quit();
  EXPECT_TRUE(calls.empty());
  shell.RunDispatched();
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "toggle", "quit"}));
}

TEST(TrayLink, WithoutATrayNothingIsPostedButNotificationsStillShow) {
  FakeShell shell;
  RecordingTray tray(false);
  std::vector<std::string> calls;
  bool quitting = false;
  tray.setupTray(shell, CountingActions(calls, quitting));
  EXPECT_FALSE(tray.HasTray());
  tray.updateTray(Snap("connected"));
  shell.RunDispatched();
  EXPECT_EQ(tray.looks.size(), 1u);
  tray.Notify("", "Saved.");
  tray.Notify("Account", "Signed in.");
  EXPECT_EQ(tray.notes,
            (std::vector<std::string>{"Corvane Hushway|Saved.", "Account|Signed in."}));
}

// The application with a recording tray: the state App keeps (last state, label, switch flag)
// drives the wording end to end.
class TrayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hushway-tray-" + std::to_string(std::random_device()()));
    core::Logger::Get().SetStderr(false);
    AppParts parts;
    parts.newBackend = [this] { return BackendChoice{std::move(owned_), "local"}; };
    auto tray = std::make_unique<RecordingTray>();
    tray_ = tray.get();
    parts.desktop = std::move(tray);
    parts.configDir = dir_;
    app_ = std::make_unique<App>(shell_, std::move(parts));
    app_->setupTray();
    app_->ServiceStartup();
  }
  void TearDown() override {
    app_.reset();
    core::Logger::Get().CloseFile();
    core::Logger::Get().SetStderr(true);
    fs::remove_all(dir_);
  }
  void Publish(std::string state, std::string error = "", std::string serverIP = "") {
    engine::Snapshot s = Snap(std::move(state));
    s.Error = std::move(error);
    s.ServerIP = std::move(serverIP);
    s.Endpoint = "gw.test";
    backend_->Publish(s);
  }

  fs::path dir_;
  FakeShell shell_;
  std::unique_ptr<FakeControl> owned_ = std::make_unique<FakeControl>();
  FakeControl* backend_ = owned_.get();
  RecordingTray* tray_ = nullptr;
  std::unique_ptr<App> app_;
};

TEST_F(TrayAppTest, ConnectSwitchFailedSwitchAndDropAreAnnouncedInTheirWords) {
  app_->SetConnLabel("Oslo, NO");
  Publish("connecting");
  Publish("connected", "", "203.0.113.5");
  Publish("connected", "", "203.0.113.5");  // counters only

  EXPECT_EQ(app_->SwitchServer("par.gw.test", "Paris, FR"), "");
  Publish("reconnecting", "switching server");
  Publish("connected", "", "198.51.100.7");

  backend_->SetSwitchError("can't resolve nowhere.test");
  EXPECT_EQ(app_->SwitchServer("nowhere.test", "Nowhere"), "can't resolve nowhere.test");
  Publish("reconnecting", "read: connection reset");
  Publish("connected", "", "198.51.100.9");
  Publish("disconnected");

  EXPECT_EQ(tray_->notes, (std::vector<std::string>{
                              "Corvane Hushway|Connected — Oslo, NO · 203.0.113.5",
                              "Corvane Hushway|Switched — Paris, FR · 198.51.100.7",
                              "Corvane Hushway|Connection interrupted — reconnecting…",
                              "Corvane Hushway|Reconnected — Nowhere · 198.51.100.9",
                              "Corvane Hushway|Disconnected.",
                          }));
  // The tray followed every snapshot, the start-up one included.
  shell_.RunDispatched();
  EXPECT_EQ(tray_->looks.size(), 1u + 1u + 8u);
  EXPECT_EQ(tray_->looks.back(), TrayLook());
}

TEST_F(TrayAppTest, NothingIsAnnouncedOrShownAfterQuitting) {
  Publish("connected");
  shell_.RunDispatched();
  const auto looks = tray_->looks.size();
  const auto notes = tray_->notes.size();
  tray_->actions.quit();
  shell_.RunDispatched();  // the menu's click reaches the main thread: quitting is set
  shell_.RunDispatched();  // and the shell is asked to end
  EXPECT_EQ(shell_.WindowOps(), std::vector<std::string>{"quit"});
  Publish("disconnected");
  shell_.RunDispatched();
  EXPECT_EQ(tray_->looks.size(), looks);
  EXPECT_EQ(tray_->notes.size(), notes);
}

}  // namespace
}  // namespace hushway::app
