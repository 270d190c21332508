// The desktop application: one App per process, hosted by the window shell as its only
// service. The page calls App's exported methods by name and receives the engine's state as
// "engine:update" events. App owns the engine link (`backend`) for the life of the process
// and decides what closing the window does.
//
// Threads: page calls arrive on the shell's worker threads, several at once; the observer runs
// on the engine's notifier task (or the control client's read task); the close hook, the second-
// instance hook and the tray run on the shell's main thread. nmu_ guards lastState_,
// connLabel_ and switchPending_ and is never held while calling the backend or the shell.
// eng_ and engMode_ are set once by ServiceStartup, before the page's first call, and only
// read afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/account_link.h"
#include "app/backend_select.h"
#include "app/connection_check_steps.h"
#include "app/desktop_link.h"
#include "app/network_memory.h"
#include "app/session_learner.h"
#include "app/shell.h"
#include "core/json.h"
#include "core/wait_group.h"
#include "engine/control.h"
#include "engine/snapshot.h"

namespace hushway::app {

// Chooses the engine link once, at start-up.
using BackendFactory = std::function<BackendChoice()>;

struct AppParts {
  BackendFactory newBackend;
  std::unique_ptr<AccountLink> account;  // null: NoAccountLink
  std::unique_ptr<DesktopLink> desktop;  // null: NoDesktopLink
  std::filesystem::path configDir;       // the user's configuration folder
  std::filesystem::path serviceLog;      // the service's log file; empty when unknown
  std::string version;                   // the application version
  std::string defaultGateway;            // Connect's server when the page gives none
  CheckLimits checkLimits;               // the connection check's time limits
  // How long a session stays on TCP after "connected" before its QUIC attempt counts as
  // failed (SessionLearner).
  core::Duration quicVerdictAfter = QuicAttemptBound(engine::QuicOptions{});
};

class App final : public ShellHost {
 public:
  App(Shell& shell, AppParts parts);
  ~App() override;

  // ---- The shell's hooks. ----
  void Startup() override { ServiceStartup(); }
  void Shutdown() override { ServiceShutdown(); }
  core::Result<core::json::OrderedJson> Call(std::string_view method,
                                             const core::json::Json& args) override;
  bool BeforeClose() override { return beforeClose(); }
  void SecondInstance() override { showWindow(); }

  // Opens the log, registers the notification identity, chooses and attaches the backend.
  void ServiceStartup();
  // Quitting: ends the VPN session, also one the service carries.
  void ServiceShutdown();
  // The window-closing hook: true lets the window close.
  bool beforeClose();
  void showWindow();
  // What the tray's menu does.
  TrayActions trayActions();
  // Builds the tray through the desktop link; the entry point calls it before the shell runs.
  // False when there is no icon to bring a hidden window back.
  bool setupTray();

  // ---- Exported methods, by name in ascending byte order. ----
  static std::vector<std::string> BoundMethods();

  core::json::OrderedJson AccountInfo(const std::string& user);
  core::json::OrderedJson AppLogin(const std::string& user, const std::string& pass);
  std::string AppVersion();
  std::string BackendMode();
  // Runs the connection check against `server` (the default gateway when empty), telling the
  // page each step as "diagnose:step" while it runs; the report, which is also kept for the
  // support bundle.
  core::json::OrderedJson CheckConnection(const std::string& server);
  void ClearSecrets();
  void ConfirmExit();
  void Connect(const std::string& server, const std::string& user, const std::string& pass,
               const std::string& tier, const std::string& proto);
  core::json::OrderedJson CurrentWiFi();
  void Disconnect();
  core::json::OrderedJson ExportSupportBundle(const std::string& settings);
  core::json::OrderedJson FetchServers();
  bool LaunchAtStartup();
  std::string LoadSecret(const std::string& key);
  void Logout();
  void Notify(const std::string& title, const std::string& message);
  void OpenLocationSettings();
  std::string PickBest(const std::string& hosts);
  core::json::OrderedJson Platform();
  std::map<std::string, std::int64_t> ProbeServers(const std::string& hosts);
  bool Retry(const std::string& user, const std::string& pass);
  bool SaveSecret(const std::string& key, const std::string& value);
  void SetAllowLAN(bool on);
  void SetBlockAds(bool on);
  void SetCloseAction(const std::string& mode);
  void SetConnLabel(const std::string& label);
  void SetDNS(const std::string& list);
  void SetDebugLogging(bool on);
  bool SetLaunchAtStartup(bool enable);
  void SetPolicy(bool reconnect, std::int64_t budgetSeconds, bool killSwitch);
  void SetTier(const std::string& tier);
  void SetToken(const std::string& token);
  engine::Snapshot Status();
  std::string SwitchServer(const std::string& host, const std::string& label);

  // ---- Internal operations. ----
  // Hands the identity keys to the backend and registers the observer.
  void attachBackend();
  // Reads and clears the server-switch flag.
  bool takeSwitching();
  void updateTray(const engine::Snapshot& s);
  void notifyState(const engine::Snapshot& s);
  std::string closeMode() const { return *closeMode_.load(); }
  bool quitting() const { return quitting_; }
  const std::filesystem::path& logPath() const { return logPath_; }

 private:
  void onUpdate(const engine::Snapshot& s);
  // Tells the page of a connect the backend refused before publishing anything.
  void reportRefusedConnect(const core::Error& refusal);
  // The network this machine is on, as NetworkIdentity names it; "" when it cannot tell.
  std::string currentNetwork();

  Shell& shell_;  // outlives App
  AppParts parts_;
  const std::unique_ptr<AccountLink> account_;
  const std::unique_ptr<DesktopLink> desktop_;

  std::shared_ptr<engine::Control> eng_;  // set once by ServiceStartup
  std::string engMode_;                   // set once by ServiceStartup
  std::filesystem::path logPath_;         // set once by ServiceStartup

  // One of two fixed strings, so a pointer swap is the whole update.
  std::atomic<const std::string*> closeMode_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> debugLog_{false};

  std::mutex nmu_;
  std::string lastState_;      // guarded by nmu_
  std::string connLabel_;      // guarded by nmu_
  bool switchPending_ = false;  // guarded by nmu_

  NetworkMemory networks_;    // what worked on each network
  SessionLearner learner_;    // learns it from the snapshots of the sessions App starts
  core::WaitGroup connects_;  // Connect's background tasks
};

// True when the arguments after the program name hold "--tray" in any letter case.
bool HasTrayFlag(const std::vector<std::string>& args);

// The desktop application's entry: the App with `parts`, the window settings (hidden with
// "--tray"), the tray, then the shell until the application quits. Returns the exit code.
int RunDesktop(const std::vector<std::string>& args, Shell& shell, AppParts parts);

}  // namespace hushway::app
