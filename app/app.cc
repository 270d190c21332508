#include "app/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "app/embedded.h"
#include "app/last_check.h"
#include "app/logging.h"
#include "app/support_bundle.h"
#include "app/system_info.h"
#include "core/ip.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/task.h"
#include "hushway/build_settings.h"

namespace hushway::app {
namespace {

using core::json::Json;
using core::json::OrderedJson;

const std::string kCloseTray = "tray";
const std::string kCloseExit = "exit";

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1));
}

// A page call's arguments. A wrong type fails the whole call with a text naming the
// argument; reading throws BadArgument, which Call turns into that failure.
struct BadArgument {
  std::string text;
};

class Args {
 public:
  Args(std::string_view method, const Json& list) : method_(method), list_(list) {}
  std::string Str(std::size_t i) const { return Get(i, &Json::is_string, "a string"); }
  bool Bool(std::size_t i) const { return Get(i, &Json::is_boolean, "true or false"); }
  std::int64_t Int(std::size_t i) const {
    return Get(i, &Json::is_number_integer, "a whole number").get<std::int64_t>();
  }

 private:
  const Json& Get(std::size_t i, bool (Json::*is)() const noexcept, const char* want) const {
    const Json& v = list_.at(i);
    if (!(v.*is)()) throw BadArgument{fmt::format("{}: argument {} must be {}", method_, i + 1, want)};
    return v;
  }
  std::string_view method_;
  const Json& list_;
};

struct Method {
  std::string_view name;
  std::size_t arity;
  OrderedJson (*run)(App& app, const Args& a);
};

// Every method the page may call, in ascending byte order of the name.
constexpr Method kMethods[] = {
    {"AccountInfo", 1, [](App& app, const Args& a) { return app.AccountInfo(a.Str(0)); }},
    {"AppLogin", 2, [](App& app, const Args& a) { return app.AppLogin(a.Str(0), a.Str(1)); }},
    {"AppVersion", 0, [](App& app, const Args&) { return OrderedJson(app.AppVersion()); }},
    {"BackendMode", 0, [](App& app, const Args&) { return OrderedJson(app.BackendMode()); }},
    {"BoundMethods", 0, [](App&, const Args&) { return OrderedJson(App::BoundMethods()); }},
    {"CheckConnection", 1, [](App& app, const Args& a) { return app.CheckConnection(a.Str(0)); }},
    {"ClearSecrets", 0,
     [](App& app, const Args&) {
       app.ClearSecrets();
       return OrderedJson();
     }},
    {"ConfirmExit", 0,
     [](App& app, const Args&) {
       app.ConfirmExit();
       return OrderedJson();
     }},
    {"Connect", 5,
     [](App& app, const Args& a) {
       app.Connect(a.Str(0), a.Str(1), a.Str(2), a.Str(3), a.Str(4));
       return OrderedJson();
     }},
    {"CurrentWiFi", 0, [](App& app, const Args&) { return app.CurrentWiFi(); }},
    {"Disconnect", 0,
     [](App& app, const Args&) {
       app.Disconnect();
       return OrderedJson();
     }},
    {"ExportSupportBundle", 1,
     [](App& app, const Args& a) { return app.ExportSupportBundle(a.Str(0)); }},
    {"FetchServers", 0, [](App& app, const Args&) { return app.FetchServers(); }},
    {"LaunchAtStartup", 0,
     [](App& app, const Args&) { return OrderedJson(app.LaunchAtStartup()); }},
    {"LoadSecret", 1,
     [](App& app, const Args& a) { return OrderedJson(app.LoadSecret(a.Str(0))); }},
    {"Logout", 0,
     [](App& app, const Args&) {
       app.Logout();
       return OrderedJson();
     }},
    {"Notify", 2,
     [](App& app, const Args& a) {
       app.Notify(a.Str(0), a.Str(1));
       return OrderedJson();
     }},
    {"OpenLocationSettings", 0,
     [](App& app, const Args&) {
       app.OpenLocationSettings();
       return OrderedJson();
     }},
    {"PickBest", 1, [](App& app, const Args& a) { return OrderedJson(app.PickBest(a.Str(0))); }},
    {"Platform", 0, [](App& app, const Args&) { return app.Platform(); }},
    {"ProbeServers", 1,
     [](App& app, const Args& a) { return OrderedJson(app.ProbeServers(a.Str(0))); }},
    {"Retry", 2,
     [](App& app, const Args& a) { return OrderedJson(app.Retry(a.Str(0), a.Str(1))); }},
    {"SaveSecret", 2,
     [](App& app, const Args& a) { return OrderedJson(app.SaveSecret(a.Str(0), a.Str(1))); }},
    {"SetAllowLAN", 1,
     [](App& app, const Args& a) {
       app.SetAllowLAN(a.Bool(0));
       return OrderedJson();
     }},
    {"SetBlockAds", 1,
     [](App& app, const Args& a) {
       app.SetBlockAds(a.Bool(0));
       return OrderedJson();
     }},
    {"SetCloseAction", 1,
     [](App& app, const Args& a) {
       app.SetCloseAction(a.Str(0));
       return OrderedJson();
     }},
    {"SetConnLabel", 1,
     [](App& app, const Args& a) {
       app.SetConnLabel(a.Str(0));
       return OrderedJson();
     }},
    {"SetDNS", 1,
     [](App& app, const Args& a) {
       app.SetDNS(a.Str(0));
       return OrderedJson();
     }},
    {"SetDebugLogging", 1,
     [](App& app, const Args& a) {
       app.SetDebugLogging(a.Bool(0));
       return OrderedJson();
     }},
    {"SetLaunchAtStartup", 1,
     [](App& app, const Args& a) { return OrderedJson(app.SetLaunchAtStartup(a.Bool(0))); }},
    {"SetPolicy", 3,
     [](App& app, const Args& a) {
       app.SetPolicy(a.Bool(0), a.Int(1), a.Bool(2));
       return OrderedJson();
     }},
    {"SetTier", 1,
     [](App& app, const Args& a) {
       app.SetTier(a.Str(0));
       return OrderedJson();
     }},
    {"SetToken", 1,
     [](App& app, const Args& a) {
       app.SetToken(a.Str(0));
       return OrderedJson();
     }},
    {"Status", 0, [](App& app, const Args&) { return engine::ToJson(app.Status()); }},
    {"SwitchServer", 2,
     [](App& app, const Args& a) { return OrderedJson(app.SwitchServer(a.Str(0), a.Str(1))); }},
};

}  // namespace

App::App(Shell& shell, AppParts parts)
    : shell_(shell),
      parts_(std::move(parts)),
      account_(parts_.account ? std::move(parts_.account) : NoAccountLink()),
      desktop_(parts_.desktop ? std::move(parts_.desktop) : NoDesktopLink()),
      closeMode_(&kCloseExit),
      networks_(dataFolder(parts_.configDir) / "networks.json"),
      learner_(networks_, parts_.quicVerdictAfter, [this] { return currentNetwork(); }) {}

App::~App() { connects_.Wait(); }

core::Result<OrderedJson> App::Call(std::string_view method, const Json& args) {
  const auto it = std::find_if(std::begin(kMethods), std::end(kMethods),
                               [&](const Method& m) { return m.name == method; });
  if (it == std::end(kMethods)) return core::Fail(fmt::format("no method named \"{}\"", method));
  if (!args.is_array() || args.size() != it->arity) {
    return core::Fail(fmt::format("{}: takes {} arguments, got {}", method, it->arity,
                                  args.is_array() ? args.size() : 0));
  }
  try {
    return it->run(*this, Args(method, args));
  } catch (const BadArgument& bad) {
    return core::Fail(bad.text);
  }
}

std::vector<std::string> App::BoundMethods() {
  std::vector<std::string> names;
  for (const Method& m : kMethods) names.emplace_back(m.name);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Start-up, shut-down and the window. ----

void App::ServiceStartup() {
  logPath_ = initLogging(parts_.configDir, parts_.version);
  desktop_->platformNotifyInit();
  BackendChoice choice = parts_.newBackend();
  eng_ = std::move(choice.backend);
  engMode_ = std::move(choice.mode);
  core::logf("tunnel backend: {}", engMode_);
  attachBackend();
}

void App::ServiceShutdown() {
  quitting_ = true;
  if (eng_) eng_->Disconnect();
  // The connect tasks end once the disconnect has cancelled them.
  connects_.Wait();
}

void App::attachBackend() {
  if (!eng_) return;
  const engine::StrapKeyPair keys = account_->loadOrInitSTRAP();
  eng_->SetIdentity(keys.pubkey, keys.dhPubkey);
  eng_->SetOnUpdate([this](const engine::Snapshot& s) { onUpdate(s); });
  // A page that attaches to a running session shows it at once.
  if (const engine::Snapshot s = eng_->Snapshot(); s.State != engine::kDisconnected) {
    shell_.Emit("engine:update", engine::ToJson(s));
  }
  updateTray(eng_->Snapshot());
}

void App::onUpdate(const engine::Snapshot& s) {
  learner_.Observe(s, std::time(nullptr));
  shell_.Emit("engine:update", engine::ToJson(s));
  updateTray(s);
  notifyState(s);
}

void App::updateTray(const engine::Snapshot& s) {
  if (quitting_) return;
  desktop_->updateTray(s);
}

void App::notifyState(const engine::Snapshot& s) {
  StateChange change;
  {
    std::lock_guard lock(nmu_);
    if (s.State == lastState_) return;
    change.previous = lastState_;
    lastState_ = s.State;
    change.label = connLabel_;
  }
  if (quitting_) return;
  change.snapshot = s;
  change.takeSwitching = [this] { return takeSwitching(); };
  desktop_->notifyState(change);
}

bool App::takeSwitching() {
  std::lock_guard lock(nmu_);
  const bool pending = switchPending_;
  switchPending_ = false;
  return pending;
}

bool App::beforeClose() {
  if (quitting_) {
    if (eng_) eng_->Disconnect();
    return true;
  }
  if (closeMode() == kCloseTray) {
    shell_.HideWindow();
    return false;
  }
  if (eng_ && eng_->Snapshot().State == engine::kConnected) {
    shell_.Emit("app:confirm-exit", nullptr);
    return false;
  }
  return true;
}

void App::showWindow() { shell_.ShowWindow(); }

TrayActions App::trayActions() {
  return {
      .show = [this] { showWindow(); },
      .toggle =
          [this] {
            showWindow();
            shell_.Emit("tray:toggle", nullptr);
          },
      .quit =
          [this] {
            quitting_ = true;
            shell_.Dispatch([this] { shell_.Quit(); });
          },
      .quitting = [this] { return quitting_.load(); },
  };
}

bool App::setupTray() {
  desktop_->setupTray(shell_, trayActions());
  return desktop_->HasTray();
}

// ---- Exported methods. ----

OrderedJson App::AccountInfo(const std::string& user) { return account_->AccountInfo(user); }

OrderedJson App::AppLogin(const std::string& user, const std::string& pass) {
  return account_->AppLogin(user, pass);
}

std::string App::AppVersion() { return parts_.version; }

std::string App::BackendMode() { return engMode_; }

void App::ClearSecrets() { account_->ClearSecrets(); }

void App::ConfirmExit() {
  quitting_ = true;
  if (eng_) eng_->Disconnect();
  shell_.Dispatch([this] { shell_.Quit(); });
}

void App::Connect(const std::string& server, const std::string& user, const std::string& pass,
                  const std::string& tier, const std::string& choice) {
  std::string host = Trim(server);
  if (host.empty()) host = parts_.defaultGateway;
  // On a network where the QUIC path failed lately, this session skips the attempt.
  const std::string network = currentNetwork();
  const std::string proto = networks_.ChooseTransport(network, choice, std::time(nullptr));
  if (proto != choice) core::logf("network: QUIC failed on this network lately; connecting on TCP");
  learner_.Begin(network, proto != "tcp");
  engine::Control* eng = eng_.get();
  connects_.Add(1);
  // The outcome reaches the page as snapshots, except a refusal that none reported.
  core::Go("connect", connects_, [this, eng, host, user, pass, tier, proto] {
    if (auto done = eng->Connect(host, user, pass, tier, proto); !done) {
      reportRefusedConnect(done.error());
    }
  });
}

// A backend that refuses a connect before it begins (the tunnel is another user's, the service
// turned this program away) publishes no state, and the page would show "connecting" for good.
// A failed session has published its "error" already, a cancelled one its "disconnected", and
// a refusal because a session is already running leaves that session's state to show.
void App::reportRefusedConnect(const core::Error& refusal) {
  if (refusal.Is(core::ErrorKind::kCancelled)) return;
  engine::Snapshot s = eng_->Snapshot();
  if (s.State != engine::kDisconnected) return;
  s.State = engine::kError;
  s.Error = refusal.text();
  core::logf("tunnel backend: connect refused: {}", refusal.text());
  shell_.Emit("engine:update", engine::ToJson(s));
}

std::string App::currentNetwork() {
  return NetworkIdentity(desktop_->CurrentWiFi(), desktop_->DefaultGateway());
}

OrderedJson App::CheckConnection(const std::string& server) {
  std::string host = Trim(server);
  if (host.empty()) host = parts_.defaultGateway;
  core::logf("check: the path to {}", host);
  const ConnectionCheck check = RunConnectionCheck(
      {.server = host, .login = std::nullopt}, parts_.checkLimits,
      [this](const CheckStep& step) { shell_.Emit("diagnose:step", ToJson(step)); });
  const CheckStep* failed = check.FirstFailure();
  core::logf("check: {}",
             failed ? failed->step + " failed: " + failed->verdict : "every step passed");
  if (auto kept = SaveLastCheck(dataFolder(parts_.configDir), check, std::time(nullptr)); !kept) {
    core::logf("check: {}", kept.error().text());
  }
  return ToJson(check);
}

OrderedJson App::CurrentWiFi() { return desktop_->CurrentWiFi(); }

void App::Disconnect() { eng_->Disconnect(); }

OrderedJson App::ExportSupportBundle(const std::string& settings) {
  const std::time_t now = std::time(nullptr);
  auto chosen = shell_.SaveFileDialog({.title = "Save support bundle",
                                       .defaultName = bundleFileName(now),
                                       .canCreateFolders = true,
                                       .filterName = "Zip archive (*.zip)",
                                       .filterPattern = "*.zip"});
  if (!chosen) {
    std::string lower = chosen.error().text();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.find("cancel") != std::string::npos) return ToJson(BundleResult{});
    return ToJson(BundleResult{.ok = false, .path = "", .error = chosen.error().text()});
  }
  if (chosen->empty()) return ToJson(BundleResult{});

  DiagnosticsFacts facts{.now = now,
                         .version = parts_.version,
                         .debugLog = debugLog_,
                         .engMode = engMode_,
                         .snapshot = {},
                         .lastCheck = LoadLastCheck(dataFolder(parts_.configDir)).value_or("")};
  if (eng_) facts.snapshot = eng_->Snapshot();
  auto zip = buildBundle(diagnostics(facts, settings), bundleLogs(logPath_, parts_.serviceLog));
  if (!zip) return ToJson(BundleResult{.ok = false, .path = "", .error = zip.error().text()});
  // The dialog's answer is UTF-8 text, whatever the system's code page.
  if (auto written = writeBundleFile(core::PathFromUtf8(*chosen), *zip); !written) {
    return ToJson(BundleResult{.ok = false, .path = "", .error = written.error().text()});
  }
  core::logf("support bundle exported -> {}", *chosen);
  return ToJson(BundleResult{.ok = true, .path = *chosen, .error = ""});
}

OrderedJson App::FetchServers() { return account_->FetchServers(); }

bool App::LaunchAtStartup() { return desktop_->LaunchAtStartup(); }

std::string App::LoadSecret(const std::string& key) { return account_->LoadSecret(key); }

void App::Logout() {
  account_->Logout();
  networks_.Clear();
}

void App::Notify(const std::string& title, const std::string& message) {
  desktop_->Notify(title, message);
}

void App::OpenLocationSettings() { desktop_->OpenLocationSettings(); }

std::string App::PickBest(const std::string& hosts) {
  // The gateway that last carried a session on this network gets the head start.
  return account_->PickBest(networks_.PreferHost(currentNetwork(), hosts));
}

OrderedJson App::Platform() { return {{"os", OSName()}, {"tray", desktop_->HasTray()}}; }

std::map<std::string, std::int64_t> App::ProbeServers(const std::string& hosts) {
  return account_->ProbeServers(hosts);
}

bool App::Retry(const std::string& user, const std::string& pass) {
  if (!eng_) return false;
  return eng_->Retry(Trim(user), pass);
}

bool App::SaveSecret(const std::string& key, const std::string& value) {
  return account_->SaveSecret(key, value);
}

void App::SetAllowLAN(bool on) {
  if (eng_) eng_->SetAllowLAN(on);
}

void App::SetBlockAds(bool on) {
  if (eng_) eng_->SetBlockAds(on);
}

void App::SetCloseAction(const std::string& mode) {
  if (mode == kCloseTray) closeMode_ = &kCloseTray;
  if (mode == kCloseExit) closeMode_ = &kCloseExit;
}

void App::SetConnLabel(const std::string& label) {
  std::lock_guard lock(nmu_);
  connLabel_ = Trim(label);
}

void App::SetDNS(const std::string& list) {
  std::vector<core::IPAddr> resolvers;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (auto ip = core::IPAddr::Parse(Trim(std::string_view(list).substr(start, comma - start)))) {
      resolvers.push_back(*ip);
    }
    start = comma + 1;
  }
  if (eng_) eng_->SetDNS(resolvers);
  if (!resolvers.empty()) {
    core::logf("dns: override -> {} (applies on next connect)", list);
  } else {
    core::logf("dns: using gateway-pushed resolvers");
  }
}

void App::SetDebugLogging(bool on) {
  debugLog_ = on;
  if (eng_) eng_->SetDebug(on);
  core::logf("debug logging {}", on ? "ENABLED" : "disabled");
}

bool App::SetLaunchAtStartup(bool enable) { return desktop_->SetLaunchAtStartup(enable); }

void App::SetPolicy(bool reconnect, std::int64_t budgetSeconds, bool killSwitch) {
  if (eng_) eng_->SetPolicy(reconnect, std::chrono::seconds(budgetSeconds), killSwitch);
}

void App::SetTier(const std::string& tier) {
  if (eng_) eng_->SetTier(tier);
}

void App::SetToken(const std::string& token) { account_->SetToken(token); }

engine::Snapshot App::Status() { return eng_->Snapshot(); }

std::string App::SwitchServer(const std::string& host, const std::string& label) {
  const std::string target = Trim(host);
  if (!eng_ || target.empty()) return "not connected";
  {
    std::lock_guard lock(nmu_);
    switchPending_ = true;
    if (!label.empty()) connLabel_ = Trim(label);
  }
  if (auto st = eng_->SwitchServer(target); !st) {
    takeSwitching();
    return st.error().text();
  }
  return "";
}

// ---- The entry point. ----

bool HasTrayFlag(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.size() == 6 && std::equal(a.begin(), a.end(), "--tray", [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == y;
           });
  });
}

int RunDesktop(const std::vector<std::string>& args, Shell& shell, AppParts parts) {
  if (embedded::IndexHtml().empty()) {
    core::logf("hushway: the page is missing from this build");
    return 1;
  }
  App app(shell, std::move(parts));
  ShellSettings settings;
  settings.instanceID = build::kAppID;
  // "--tray" hides the window only behind an icon that brings it back: without one the
  // application would run on unseen.
  const bool tray = app.setupTray();
  settings.window.hidden = HasTrayFlag(args) && tray;
  auto ran = shell.Run(settings, app);
  if (!ran) {
    core::logf("hushway: {}", ran.error().text());
    return 1;
  }
  return *ran;
}

}  // namespace hushway::app
