#include "app/app.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "app/data_folder.h"
#include "app/system_info.h"
#include "core/log.h"
#include "tests/support/fake_control.h"
#include "tests/support/fake_shell.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using core::json::OrderedJson;
using testing::FakeControl;
using testing::FakeShell;

// Records what the application hands the tray and the notifications.
class RecordingDesktop final : public DesktopLink {
 public:
  explicit RecordingDesktop(FakeShell& shell) : shell_(shell) {}
  void setupTray(Shell&, TrayActions actions) override { actions_ = std::move(actions); }
  bool HasTray() override { return tray; }
  void updateTray(const engine::Snapshot& s) override {
    std::lock_guard lock(mu_);
    // The page event goes out before the tray follows.
    trays.push_back(s.State + "@" + std::to_string(shell_.Events().size()));
  }
  void platformNotifyInit() override {}
  void notifyState(const StateChange& c) override {
    std::lock_guard lock(mu_);
    // The flag matters only for a return to "connected"; reading it clears it.
    const bool switched = c.snapshot.State == "connected" && c.takeSwitching();
    changes.push_back(c.previous + ">" + c.snapshot.State + ":" + c.label + ":" +
                      (switched ? "switch" : "-") + "@" + std::to_string(trays.size()));
  }
  void Notify(const std::string&, const std::string&) override {}
  bool LaunchAtStartup() override { return false; }
  bool SetLaunchAtStartup(bool) override { return false; }
  OrderedJson CurrentWiFi() override { return wifi; }
  std::optional<LinkGateway> DefaultGateway() override { return gateway; }
  void OpenLocationSettings() override {}

  FakeShell& shell_;
  OrderedJson wifi = nullptr;          // the Wi-Fi record the system gives
  std::optional<LinkGateway> gateway;  // the network's default gateway
  bool tray = true;  // whether the system took the icon
  TrayActions actions_;
  std::mutex mu_;
  std::vector<std::string> trays;    // guarded by mu_
  std::vector<std::string> changes;  // guarded by mu_
};

engine::Snapshot State(const std::string& s) {
  engine::Snapshot snap;
  snap.State = s;
  return snap;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hushway-app-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    core::Logger::Get().SetStderr(false);
  }
  void TearDown() override {
    app_.reset();
    core::Logger::Get().CloseFile();
    core::Logger::Get().SetStderr(true);
    fs::remove_all(dir_);
  }
  // An App over the fake backend (handed over at start-up) and, when asked, a recording desktop.
  App& Make(bool withDesktop = false) {
    AppParts parts;
    parts.newBackend = [this] {
      ++backendsMade_;
      return BackendChoice{std::move(ownedBackend_), "local"};
    };
    if (withDesktop) {
      auto d = std::make_unique<RecordingDesktop>(shell_);
      desktop_ = d.get();
      parts.desktop = std::move(d);
    }
    parts.configDir = dir_ / "config";
    parts.serviceLog = serviceLog_;
    parts.version = "0.1.2";
    parts.defaultGateway = "default.gw.test";
    parts.quicVerdictAfter = quicVerdictAfter_;
    parts.checkLimits.quicDial = std::chrono::milliseconds(300);  // nothing answers UDP here
    app_ = std::make_unique<App>(shell_, std::move(parts));
    return *app_;
  }
  App& Started(bool withDesktop = false) {
    App& app = Make(withDesktop);
    app.setupTray();
    app.ServiceStartup();
    return app;
  }
  std::string LogText() {
    std::ifstream in(dir_ / "config" / "CorvaneHushway" / "logs" / "hushway.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  OrderedJson CallOK(App& app, const std::string& method, const Json& args = Json::array()) {
    auto r = app.Call(method, args);
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().text();
    return r.value_or(nullptr);
  }

  fs::path dir_;
  fs::path serviceLog_;
  FakeShell shell_;
  std::unique_ptr<FakeControl> ownedBackend_ = std::make_unique<FakeControl>();
  FakeControl* backend_ = ownedBackend_.get();
  RecordingDesktop* desktop_ = nullptr;
  core::Duration quicVerdictAfter_ = QuicAttemptBound(engine::QuicOptions{});
  int backendsMade_ = 0;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, BoundMethodsAreTheThirtyFiveInByteOrderAndEachAnswersByName) {
  const std::vector<std::string> want = {"AccountInfo",  "AppLogin",        "AppVersion",
                                         "BackendMode",  "BoundMethods",    "CheckConnection",
                                         "ClearSecrets", "ConfirmExit",     "Connect",
                                         "CurrentWiFi",  "Disconnect",      "ExportSupportBundle",
                                         "FetchServers", "LaunchAtStartup", "LoadSecret",
                                         "Logout",       "Notify",          "OpenLocationSettings",
                                         "PickBest",     "Platform",        "ProbeServers",
                                         "Retry",        "SaveSecret",      "SetAllowLAN",
                                         "SetBlockAds",  "SetCloseAction",  "SetConnLabel",
                                         "SetDNS",       "SetDebugLogging", "SetLaunchAtStartup",
                                         "SetPolicy",    "SetTier",         "SetToken",
                                         "Status",       "SwitchServer"};
  EXPECT_EQ(App::BoundMethods(), want);
  App& app = Started();
  EXPECT_EQ(CallOK(app, "BoundMethods"), OrderedJson(want));
  for (const char* hook : {"ServiceStartup", "ServiceShutdown", "ServeHTTP", "ServiceName"}) {
    auto r = app.Call(hook, Json::array());
    ASSERT_FALSE(r.has_value()) << hook;
    EXPECT_EQ(r.error().text(), fmt::format("no method named \"{}\"", hook));
  }
}

TEST_F(AppTest, CallsWithTheWrongArgumentsFailWithTheirReason) {
  App& app = Started();
  struct Case {
    const char* method;
    Json args;
    const char* error;
  } cases[] = {
      {"SetDNS", Json::array(), "SetDNS: takes 1 arguments, got 0"},
      {"SetAllowLAN", Json::array({"yes"}), "SetAllowLAN: argument 1 must be true or false"},
      {"SetPolicy", Json::array({true, "300", false}), "SetPolicy: argument 2 must be a whole number"},
      {"Connect", Json::array({"h", "u", "p", "account", 1}), "Connect: argument 5 must be a string"},
      {"Status", Json::object(), "Status: takes 0 arguments, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = app.Call(c.method, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(AppTest, ForwardsSettingsToTheBackendWithConvertedValues) {
  App& app = Started();
  CallOK(app, "SetPolicy", {true, 300, false});
  CallOK(app, "SetAllowLAN", {false});
  CallOK(app, "SetBlockAds", {true});
  CallOK(app, "SetTier", {"account"});
  CallOK(app, "SetDebugLogging", {true});
  EXPECT_EQ(CallOK(app, "Retry", {"  ann ", " pw "}), OrderedJson(true));
  const auto calls = backend_->Calls();
  for (const char* want : {"SetPolicy(true,300000ms,false)", "SetAllowLAN(false)", "SetBlockAds(true)",
                           "SetTier(account)", "SetDebug(true)", "Retry(ann, pw )"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want;
  }
  EXPECT_NE(LogText().find("debug logging ENABLED"), std::string::npos);
  CallOK(app, "SetDebugLogging", {false});
  EXPECT_NE(LogText().find("debug logging disabled"), std::string::npos);
}

TEST_F(AppTest, CallsThatNeedTheEngineDoNothingWithoutOne) {
  App& app = Make();  // never started: no backend
  EXPECT_FALSE(app.Retry("ann", "pw"));
  EXPECT_EQ(app.SwitchServer("gw.test", "Paris"), "not connected");
  app.SetDNS("1.1.1.1");
  app.SetPolicy(true, 10, true);
  app.SetTier("account");
  app.SetAllowLAN(true);
  app.SetBlockAds(true);
  EXPECT_TRUE(backend_->Calls().empty());
}

TEST_F(AppTest, ConnectRunsInTheBackgroundOnTheTrimmedOrDefaultServer) {
  App& app = Started();
  CallOK(app, "Connect", {"  gw.test  ", "ann", " pw ", "account", "auto"});
  EXPECT_TRUE(backend_->AwaitCall("Connect(gw.test,ann, pw ,account,auto)"));
  CallOK(app, "Connect", {" \t ", "ann", "pw", "account", "tcp"});
  EXPECT_TRUE(backend_->AwaitCall("Connect(default.gw.test,ann,pw,account,tcp)"));
}

// The page shows "connecting" from the click on; only a state from the backend ends it.
TEST_F(AppTest, AConnectRefusedBeforeAnyStateReachesThePageAsAnError) {
  struct Case {
    const char* name;
    core::Status answer;
    std::string before;     // the backend's state when Connect is called
    std::string publishes;  // what the backend publishes itself
    std::vector<std::string> states;  // the states the page receives
  };
  const Case cases[] = {
      {"refused", core::Fail("the VPN is in use by another user of this computer"), "disconnected",
       "", {"error"}},
      {"refused after an error", core::Fail("refused this executable"), "error", "", {}},
      {"a session already running", core::Fail("already connected"), "connected", "", {}},
      {"cancelled", core::Fail(core::Error("cancelled", core::ErrorKind::kCancelled)),
       "disconnected", "", {}},
      {"a failed session", core::Fail("login rejected"), "disconnected", "error", {"error"}},
      {"accepted", {}, "disconnected", "connecting", {"connecting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ownedBackend_ = std::make_unique<FakeControl>();
    backend_ = ownedBackend_.get();
    backend_->SetState(State(c.before));
    backend_->SetConnectAnswer(c.answer, c.publishes);
    App& app = Started();
    const std::size_t atStart = shell_.Events().size();
    CallOK(app, "Connect", {"gw.test", "ann", "pw", "account", "tcp"});
    ASSERT_TRUE(backend_->AwaitCall("Connect(gw.test,ann,pw,account,tcp)"));
    app_.reset();  // waits for the connect task
    std::vector<std::string> states;
    const auto events = shell_.Events();
    for (std::size_t i = atStart; i < events.size(); ++i) states.push_back(events[i].data["state"]);
    EXPECT_EQ(states, c.states);
    if (std::string(c.name) == "refused") {
      EXPECT_EQ(events.back().data["error"], "the VPN is in use by another user of this computer");
    }
  }
}

TEST_F(AppTest, SetDNSKeepsValidAddressesAndLogsWhatApplies) {
  App& app = Started();
  struct Case {
    const char* arg;
    const char* passed;
    const char* logged;
  } cases[] = {
      {" 1.1.1.1 , not-an-ip,  2606:4700::1111 ", "SetDNS(1.1.1.1,2606:4700::1111)",
       "dns: override ->  1.1.1.1 , not-an-ip,  2606:4700::1111  (applies on next connect)"},
      {"", "SetDNS()", "dns: using gateway-pushed resolvers"},
      {"nothing,here", "SetDNS()", "dns: using gateway-pushed resolvers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const std::size_t logBefore = LogText().size();
    CallOK(app, "SetDNS", {c.arg});
    EXPECT_EQ(backend_->Calls().back(), c.passed);
    EXPECT_NE(LogText().find(c.logged, logBefore), std::string::npos) << LogText();
  }
}

TEST_F(AppTest, SwitchServerSetsTheFlagAndLabelOnlyForARealHost) {
  App& app = Started(true);
  app.SetConnLabel("  Oslo, NO ");
  EXPECT_EQ(CallOK(app, "SwitchServer", {"   ", "Paris, FR"}), OrderedJson("not connected"));
  EXPECT_FALSE(app.takeSwitching());
  const auto calls = backend_->Calls();
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.starts_with("SwitchServer"); }));

  // The label and flag a blank switch left alone show in the next change.
  backend_->Publish(State("connected"));
  EXPECT_EQ(desktop_->changes.back(), ">connected:Oslo, NO:-@2");

  EXPECT_EQ(CallOK(app, "SwitchServer", {" ams.gw.test ", " Amsterdam, NL "}), OrderedJson(""));
  EXPECT_EQ(backend_->Calls().back(), "SwitchServer(ams.gw.test)");
  backend_->Publish(State("reconnecting"));
  backend_->Publish(State("connected"));
  EXPECT_EQ(desktop_->changes.back(), "reconnecting>connected:Amsterdam, NL:switch@4");

  backend_->SetSwitchError("can't resolve nowhere.test");
  EXPECT_EQ(CallOK(app, "SwitchServer", {"nowhere.test", ""}),
            OrderedJson("can't resolve nowhere.test"));
  EXPECT_FALSE(app.takeSwitching());
}

TEST_F(AppTest, TheObserverEmitsThenUpdatesTheTrayThenNotifiesOncePerState) {
  App& app = Started(true);
  ASSERT_TRUE(backend_->HasObserver());
  backend_->Publish(State("connecting"));
  backend_->Publish(State("connected"));
  backend_->Publish(State("connected"));  // a stats tick
  EXPECT_EQ(shell_.EventNames(), (std::vector<std::string>{"engine:update", "engine:update",
                                                            "engine:update"}));
  EXPECT_EQ(shell_.Events()[1].data["state"], "connected");
  // Start-up put the first tray state before any event; each later one follows its event.
  EXPECT_EQ(desktop_->trays, (std::vector<std::string>{"disconnected@0", "connecting@1",
                                                        "connected@2", "connected@3"}));
  EXPECT_EQ(desktop_->changes, (std::vector<std::string>{">connecting::-@2",
                                                          "connecting>connected::-@3"}));
  // Quitting: the state is still recorded, nothing more reaches tray or notifications.
  app.ConfirmExit();
  backend_->Publish(State("disconnected"));
  backend_->Publish(State("connected"));
  EXPECT_EQ(desktop_->trays.size(), 4u);
  EXPECT_EQ(desktop_->changes.size(), 2u);
}

TEST_F(AppTest, ASessionAlreadyConnectedAtStartReachesThePageAtOnce) {
  engine::Snapshot s = State("connected");
  s.Endpoint = "gw.test:443";
  backend_->SetState(s);
  Started(true);
  const auto events = shell_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "engine:update");
  EXPECT_EQ(core::json::Dump(events[0].data), core::json::Dump(engine::ToJson(s)));
  EXPECT_EQ(desktop_->trays, std::vector<std::string>{"connected@1"});
  EXPECT_NE(LogText().find("tunnel backend: local"), std::string::npos);
}

TEST_F(AppTest, StartUpHandsTheIdentityKeysToTheBackendBeforeObserving) {
  Started();
  const auto keys = engine::STRAPKeys();
  const auto calls = backend_->Calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0], fmt::format("SetIdentity({},{})", keys.pubkey, keys.dhPubkey));
  EXPECT_EQ(backend_->CallsBeforeObserver(), std::optional<std::size_t>(1));
}

TEST_F(AppTest, ClosePolicyPerModeAndState) {
  struct Case {
    const char* mode;  // what the page set
    const char* state;
    bool closes;
    const char* op;     // window operation, or ""
    const char* event;  // event to the page, or ""
  } cases[] = {
      {"exit", "connected", false, "", "app:confirm-exit"},
      {"exit", "connecting", true, "", ""},
      {"exit", "reconnecting", true, "", ""},
      {"exit", "disconnected", true, "", ""},
      {"exit", "error", true, "", ""},
      {"tray", "connected", false, "hide", ""},
      {"tray", "disconnected", false, "hide", ""},
      {"Tray", "connected", false, "", "app:confirm-exit"},  // not a mode: stays "exit"
      {"", "connected", false, "", "app:confirm-exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.state);
    FakeShell shell;
    auto owned = std::make_unique<FakeControl>();
    FakeControl& backend = *owned;
    AppParts parts;
    parts.newBackend = [&] { return BackendChoice{std::move(owned), "local"}; };
    parts.configDir = dir_ / "config";
    App app(shell, std::move(parts));
    app.ServiceStartup();
    backend.SetState(State(c.state));
    CallOK(app, "SetCloseAction", {c.mode});
    EXPECT_EQ(app.BeforeClose(), c.closes);
    EXPECT_EQ(shell.WindowOps(), *c.op ? std::vector<std::string>{c.op} : std::vector<std::string>{});
    EXPECT_EQ(shell.EventNames(),
              *c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    core::Logger::Get().CloseFile();
  }
}

TEST_F(AppTest, ACloseModeDifferingOnlyInCaseKeepsTheCurrentOne) {
  App& app = Started();
  app.SetCloseAction("tray");
  app.SetCloseAction("EXIT");
  EXPECT_EQ(app.closeMode(), "tray");
  app.SetCloseAction("exit");
  EXPECT_EQ(app.closeMode(), "exit");
}

TEST_F(AppTest, ConfirmExitDisconnectsThenQuitsOnTheMainThreadAndTheCloseProceeds) {
  App& app = Started();
  backend_->SetState(State("connected"));
  CallOK(app, "ConfirmExit");
  EXPECT_TRUE(app.quitting());
  EXPECT_EQ(backend_->Calls().back(), "Disconnect");
  EXPECT_TRUE(shell_.WindowOps().empty());  // not from the page's thread
  shell_.RunDispatched();
  EXPECT_EQ(shell_.WindowOps(), std::vector<std::string>{"quit"});
  EXPECT_TRUE(app.BeforeClose());
  EXPECT_TRUE(shell_.EventNames().empty());
}

TEST_F(AppTest, TrayActionsShowToggleAndQuit) {
  App& app = Started();
  TrayActions tray = app.trayActions();
  tray.toggle();
  EXPECT_EQ(shell_.WindowOps(), std::vector<std::string>{"show"});
  EXPECT_EQ(shell_.EventNames(), std::vector<std::string>{"tray:toggle"});
  EXPECT_FALSE(tray.quitting());
  tray.quit();
  EXPECT_TRUE(tray.quitting());
  shell_.RunDispatched();
  EXPECT_EQ(shell_.WindowOps(), (std::vector<std::string>{"show", "quit"}));
  app.ServiceShutdown();
  EXPECT_EQ(backend_->Calls().back(), "Disconnect");
}

TEST_F(AppTest, ASecondLaunchShowsTheWindowAndStartsNoSecondEngine) {
  App& app = Started();
  app.SecondInstance();
  app.SecondInstance();
  EXPECT_EQ(shell_.WindowOps(), (std::vector<std::string>{"show", "show"}));
  EXPECT_EQ(backendsMade_, 1);
}

TEST_F(AppTest, TheTrayFlagIsFoundInAnyCaseAfterTheProgramName) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{}, false},          {{"--tray"}, true},       {{"--TRAY"}, true},
      {{"--Tray"}, true},   {{"x", "--tRaY"}, true},  {{"--tray2"}, false},
      {{"tray"}, false},    {{"-tray"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    FakeShell shell;
    AppParts parts;
    parts.newBackend = [] { return BackendChoice{std::make_unique<FakeControl>(), "local"}; };
    parts.configDir = dir_ / "config";
    parts.desktop = std::make_unique<RecordingDesktop>(shell);
    EXPECT_EQ(RunDesktop(c.args, shell, std::move(parts)), 0);
    EXPECT_EQ(shell.Settings().window.hidden, c.hidden);
    EXPECT_FALSE(shell.Settings().instanceID.empty());
    core::Logger::Get().CloseFile();
  }
}

TEST_F(AppTest, WithoutATrayTheTrayFlagStillShowsTheWindow) {
  // Hidden with no icon to bring it back, the application would run on unseen and unreachable:
  // a system without a tray (stock GNOME), or a taskbar that refused the icon.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<DesktopLink>(FakeShell&)> desktop;
  } cases[] = {
      {"a system without a tray", [](FakeShell&) { return nullptr; }},
      {"an icon the taskbar refused",
       [](FakeShell& shell) {
         auto d = std::make_unique<RecordingDesktop>(shell);
         d->tray = false;
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    AppParts parts;
    parts.newBackend = [] { return BackendChoice{std::make_unique<FakeControl>(), "local"}; };
    parts.configDir = dir_ / "config";
    parts.desktop = c.desktop(shell);
    EXPECT_EQ(RunDesktop({"--tray"}, shell, std::move(parts)), 0);
    EXPECT_FALSE(shell.Settings().window.hidden);
    core::Logger::Get().CloseFile();
  }
}

engine::Snapshot OnTransport(const char* protocol, std::int64_t secs, const char* host) {
  engine::Snapshot s = State("connected");
  s.Protocol = protocol;
  s.SessionSecs = secs;
  s.Endpoint = host;
  return s;
}

// A network where the QUIC path did not come up: the next session there goes without the
// attempt, on another network it still tries, and the automatic choice starts with the gateway
// that carried the session. Sign-out forgets it all.
TEST_F(AppTest, RemembersPerNetworkWhatWorkedAndSkipsAQuicAttemptThatFailedThere) {
  quicVerdictAfter_ = std::chrono::seconds(20);
  App& app = Started(true);
  backend_->SetConnectAnswer({});
  const auto connect = [&](const char* host) {
    backend_->ClearCalls();
    app.Connect(host, "ann", "pw", "account", "auto");
    EXPECT_TRUE(backend_->AwaitCalls(1));
    return backend_->Calls().front();
  };
  desktop_->wifi = {{"connected", true}, {"ssid", "Airport Free"}};
  EXPECT_EQ(connect("b.test"), "Connect(b.test,ann,pw,account,auto)");
  backend_->Publish(OnTransport("TCP", 0, "b.test"));
  backend_->Publish(OnTransport("TCP", 21, "b.test"));  // longer than any attempt lasts
  backend_->Publish(State("disconnected"));

  EXPECT_EQ(connect("b.test"), "Connect(b.test,ann,pw,account,tcp)") << "the attempt is skipped";
  EXPECT_NE(LogText().find("network: QUIC failed on this network lately"), std::string::npos);
  EXPECT_EQ(CallOK(app, "PickBest", {"a.test, b.test"}), OrderedJson("b.test"));

  desktop_->wifi = nullptr;  // a wired network
  desktop_->gateway = LinkGateway{"192.168.1.1", "02:00:5e:10:20:0f"};
  EXPECT_EQ(connect("b.test"), "Connect(b.test,ann,pw,account,auto)") << "another network";
  EXPECT_EQ(CallOK(app, "PickBest", {"a.test, b.test"}), OrderedJson("a.test"));

  desktop_->gateway.reset();
  desktop_->wifi = {{"connected", true}, {"ssid", "Airport Free"}};
  const fs::path kept = dir_ / "config" / "CorvaneHushway" / "networks.json";
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(ReadWholeFile(kept).value_or("").find("Airport"), std::string::npos)
      << "the network's name is not kept";
  CallOK(app, "Logout");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(connect("b.test"), "Connect(b.test,ann,pw,account,auto)") << "forgotten at sign-out";
}

// The check from the page: each step goes to the page as it is judged, the report comes back
// with the step that failed, and it is kept for the support bundle.
TEST_F(AppTest, CheckConnectionTellsThePageEachStepAndKeepsTheReport) {
  App& app = Started();
  const OrderedJson report = CallOK(app, "CheckConnection", {"127.0.0.1"});
  EXPECT_EQ(report["server"], "127.0.0.1");
  EXPECT_EQ(report["failedStep"], "tcp") << core::json::Dump(report);
  std::vector<std::string> told;
  for (const auto& e : shell_.Events()) {
    if (e.name == "diagnose:step") told.push_back(e.data["step"]);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"resolve", "tcp", "tls", "gateway", "transfer", "login",
                                            "udp", "quic", "datagrams"}));
  const auto kept = ReadWholeFile(dir_ / "config" / "CorvaneHushway" / "connection-check.txt");
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->find(report["summary"].get<std::string>()), std::string::npos) << *kept;
}

TEST_F(AppTest, AbsentPartsAnswerAsTheirServicesDoWhenUnreachable) {
  App& app = Started();
  struct Case {
    const char* method;
    Json args;
    std::string answer;
  } cases[] = {
      {"AppLogin", {"ann", "pw"}, R"({"ok":false,"active":false,"error":"unreachable"})"},
      {"AccountInfo", {"ann"},
       R"({"found":false,"tier":"","active":false,"status":"","plan":"","period_end":"",)"
       R"("next_billing_date":"","subscription_status":0,"account_status":""})"},
      {"FetchServers", Json::array(), "null"},
      {"ProbeServers", {" b.test, a.test ,,"}, R"({"a.test":-1,"b.test":-1})"},
      {"PickBest", {" , b.test , a.test"}, R"("b.test")"},
      {"PickBest", {" , "}, R"("")"},
      {"SaveSecret", {"pass", "pw"}, "false"},
      {"LoadSecret", {"pass"}, R"("")"},
      {"CurrentWiFi", Json::array(), R"({"connected":false,"secured":false,"error":"unavailable"})"},
      {"LaunchAtStartup", Json::array(), "false"},
      {"SetLaunchAtStartup", {true}, "false"},
      {"Platform", Json::array(), fmt::format(R"({{"os":"{}","tray":false}})", OSName())},
      {"AppVersion", Json::array(), R"("0.1.2")"},
      {"BackendMode", Json::array(), R"("local")"},
      {"Status", Json::array(), R"({"state":"disconnected","endpoint":"","assignedIp":"",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string got = core::json::Dump(CallOK(app, c.method, c.args));
    if (std::string(c.method) == "Status") {
      EXPECT_TRUE(got.starts_with(c.answer)) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
}

TEST_F(AppTest, StartUpOpensTheLogWithTheStartLineAndRotatesABigOne) {
  const fs::path logs = dir_ / "config" / "CorvaneHushway" / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "hushway.log") << std::string(core::kLogRotateBytes + 1, 'x');
  App& app = Started();
  EXPECT_EQ(app.logPath(), logs / "hushway.log");
  EXPECT_EQ(fs::file_size(logs / "hushway.log.1"), core::kLogRotateBytes + 1);
  EXPECT_TRUE(std::regex_search(
      LogText(), std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )" +
                            fmt::format(R"(=== Hushway 0\.1\.2 starting \({}/{}\) ===\n)",
                                        OSName(), ArchName()))))
      << LogText();
}

}  // namespace
}  // namespace hushway::app
