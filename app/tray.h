// The tray and the desktop notifications, decided once for every system: what the tray shows
// for a snapshot, which state changes are announced and in what words. A system's DesktopLink
// derives from TrayLink and supplies only the icon with its menu and the notification service;
// TrayLink moves every tray change to the shell's main thread and drops it once the
// application is quitting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_link.h"

namespace hushway::app {

// The title of every notification, and of a page notification that brings none.
inline constexpr std::string_view kNotifyTitle = "Corvane Hushway";

// What the tray shows; the default is the look before the first snapshot.
struct TrayLook {
  bool connected = false;  // the connected icon; the normal one otherwise
  std::string tooltip = "Hushway — disconnected";
  std::string status = "Disconnected";  // the disabled first line of the menu
  std::string action = "Connect";       // the connect/disconnect item
  bool operator==(const TrayLook&) const = default;
};

TrayLook trayLook(const engine::Snapshot& s);

// The message announcing `change`, or nothing when the change is not announced. Reads (and so
// clears) the switch flag only where the wording depends on it and on an error.
std::optional<std::string> notificationText(const StateChange& change);

class TrayLink : public DesktopLink {
 public:
  // Main thread, before the shell runs.
  void setupTray(Shell& shell, TrayActions actions) final;
  // An icon to bring a hidden window back: made, and shown now. Any thread.
  bool HasTray() final { return hasTray_ && iconShown(); }
  // Any thread; posts the change to the main thread and returns.
  void updateTray(const engine::Snapshot& s) final;
  void notifyState(const StateChange& change) final;
  void Notify(const std::string& title, const std::string& message) final;

 protected:
  // Builds the icon showing `look`, with the menu; the menu items and a click on the icon call
  // `actions` from any thread. Main thread. False when the system offers no tray.
  virtual bool createTray(const TrayLook& look, TrayActions actions) = 0;
  // Whether the icon made by createTray is shown now; a system's panel may take it only later
  // (it then follows the looks posted meanwhile). Any thread.
  virtual bool iconShown() { return true; }
  // Main thread.
  virtual void showTray(const TrayLook& look) = 0;
  // Any thread; failures are the system's business and are ignored.
  virtual void showNotification(const std::string& title, const std::string& message) = 0;

 private:
  // On the main thread: the look of `s`, unless quitting began after updateTray posted it.
  void applyTray(const engine::Snapshot& s);

  // Written by setupTray before the shell runs, read-only afterwards.
  Shell* shell_ = nullptr;
  std::function<bool()> quitting_;
  bool hasTray_ = false;
};

}  // namespace hushway::app
