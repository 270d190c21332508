#include "app/tray.h"

#include <algorithm>

namespace hushway::app {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TrayLook Look(bool connected, std::string status, std::string action) {
  TrayLook look;
  look.connected = connected;
  look.tooltip = connected ? "Hushway — connected" : "Hushway — " + Lower(status);
  look.status = std::move(status);
  look.action = std::move(action);
  return look;
}

// Label (or endpoint) and public address, leaving out an empty part.
std::string Detail(const StateChange& c) {
  const std::string& where = c.label.empty() ? c.snapshot.Endpoint : c.label;
  if (where.empty()) return c.snapshot.ServerIP;
  if (c.snapshot.ServerIP.empty()) return where;
  return where + " · " + c.snapshot.ServerIP;
}

std::optional<std::string> Connected(const StateChange& c) {
  const std::string detail = Detail(c);
  const bool afterDrop = c.previous == engine::kReconnecting;
  if (afterDrop && c.takeSwitching()) return "Switched — " + detail;
  if (!afterDrop) return detail.empty() ? "Connected — you're protected." : "Connected — " + detail;
  return detail.empty() ? "Reconnected — you're protected again." : "Reconnected — " + detail;
}

std::optional<std::string> Failed(const StateChange& c) {
  c.takeSwitching();  // a switch that ended in an error is over
  const engine::Snapshot& s = c.snapshot;
  if (s.Reason == "login_rejected") {
    return s.Blocking
               ? "The server refused your login. Internet is blocked by the kill switch — open "
                 "Hushway."
               : "The server refused your login. Open Hushway for details.";
  }
  return s.Error.empty() ? "Connection error." : s.Error;
}

}  // namespace

TrayLook trayLook(const engine::Snapshot& s) {
  if (s.State == engine::kConnected) return Look(true, "Connected", "Disconnect");
  // The page answers the action while connecting as its main button does: it cancels.
  if (s.State == engine::kConnecting) return Look(false, "Connecting…", "Disconnect");
  if (s.State == engine::kReconnecting) return Look(false, "Reconnecting…", "Disconnect");
  if (s.Blocking) return Look(false, "Traffic blocked (kill switch)", "Disconnect");
  return Look(false, "Disconnected", "Connect");
}

std::optional<std::string> notificationText(const StateChange& c) {
  const std::string& state = c.snapshot.State;
  if (state == engine::kConnected) return Connected(c);
  if (state == engine::kDisconnected) {
    if (c.previous == engine::kConnected || c.previous == engine::kReconnecting) {
      return "Disconnected.";
    }
    return std::nullopt;
  }
  if (state == engine::kReconnecting) {
    // Changes the user asked for are not interruptions.
    const std::string& why = c.snapshot.Error;
    if (why == "renewing session" || why == "switching server" || why == "retrying") {
      return std::nullopt;
    }
    return "Connection interrupted — reconnecting…";
  }
  if (state == engine::kError) return Failed(c);
  return std::nullopt;
}

void TrayLink::setupTray(Shell& shell, TrayActions actions) {
  shell_ = &shell;
  quitting_ = actions.quitting;
  // Systems call the menu from their own threads; the actions belong on the main thread.
  auto onMain = [&shell](std::function<void()> fn) {
    return [&shell, fn = std::move(fn)] { shell.Dispatch(fn); };
  };
  TrayActions posted{
      .show = onMain(std::move(actions.show)),
      .toggle = onMain(std::move(actions.toggle)),
      .quit = onMain(std::move(actions.quit)),
      .quitting = std::move(actions.quitting),
  };
  hasTray_ = createTray(TrayLook(), std::move(posted));
}

void TrayLink::updateTray(const engine::Snapshot& s) {
  if (!hasTray_ || quitting_()) return;
  shell_->Dispatch([this, s] { applyTray(s); });
}

void TrayLink::applyTray(const engine::Snapshot& s) {
  if (quitting_()) return;
  showTray(trayLook(s));
}

void TrayLink::notifyState(const StateChange& change) {
  if (auto text = notificationText(change)) showNotification(std::string(kNotifyTitle), *text);
}

void TrayLink::Notify(const std::string& title, const std::string& message) {
  showNotification(title.empty() ? std::string(kNotifyTitle) : title, message);
}

}  // namespace hushway::app
