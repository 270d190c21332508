// The tray, desktop notifications, start-up registration, Wi-Fi status and the network's
// default gateway as App reaches them. App keeps the state these need (the last notified
// state, the connection label, the switch flag, quitting) and hands each call what it decided;
// the system parts plug in here. Until they do, App uses NoDesktopLink: no tray, no
// notifications, no start-up entry, no Wi-Fi information.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/network_identity.h"
#include "app/shell.h"
#include "core/json.h"
#include "engine/snapshot.h"

namespace hushway::app {

// What the tray's menu does, provided by App.
struct TrayActions {
  std::function<void()> show;    // "Show Hushway" and a click on the icon
  std::function<void()> toggle;  // the connect/disconnect item
  std::function<void()> quit;    // "Quit"
  std::function<bool()> quitting;
};

// A change of the engine's state worth a notification, as App saw it.
struct StateChange {
  engine::Snapshot snapshot;
  std::string previous;  // the state notified before; empty at first
  std::string label;     // the connection label the page set
  // Reads and clears the flag of a requested server switch.
  std::function<bool()> takeSwitching;
};

class DesktopLink {
 public:
  virtual ~DesktopLink() = default;

  // Builds the tray; called once before the shell runs. `shell` outlives the link's use.
  virtual void setupTray(Shell& shell, TrayActions actions) = 0;
  // Whether there is a tray to hide the window to.
  virtual bool HasTray() = 0;
  // Follows one snapshot; App calls it only while not quitting. Returns at once.
  virtual void updateTray(const engine::Snapshot& snapshot) = 0;
  // Registers the notification identity; called by start-up.
  virtual void platformNotifyInit() = 0;
  // Decides and shows the notification of a state change; App calls it only while not quitting.
  virtual void notifyState(const StateChange& change) = 0;
  virtual void Notify(const std::string& title, const std::string& message) = 0;

  virtual bool LaunchAtStartup() = 0;
  // The state read back afterwards.
  virtual bool SetLaunchAtStartup(bool enable) = 0;
  // The Wi-Fi record.
  virtual core::json::OrderedJson CurrentWiFi() = 0;
  // The default gateway of the network, which tells wired networks apart; none where the
  // system part does not tell.
  virtual std::optional<LinkGateway> DefaultGateway() { return std::nullopt; }
  virtual void OpenLocationSettings() = 0;
};

std::unique_ptr<DesktopLink> NoDesktopLink();

}  // namespace hushway::app
