// Desktop notifications on Linux: the desktop's notification service
// (org.freedesktop.Notifications) on the session bus, attributed to the application's launcher
// entry, without sound and shown briefly. Safe from any thread; each call waits at most a
// couple of seconds for the service and ignores its failures.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

namespace hushway::platform {

class DesktopNotifier {
 public:
  // `address`: the session bus (empty: the user's); `appID`: the launcher entry's name.
  DesktopNotifier(std::string address, std::string appID);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void Show(const std::string& title, const std::string& message);

 private:
  // Connects when not connected; false when the bus is out of reach. Under mu_.
  bool connect();
  // Whether the service reads markup in the body, asked once per connection. Under mu_.
  bool bodyMarkup();

  const std::string address_;
  const std::string appID_;
  std::mutex mu_;
  sd_bus* bus_ = nullptr;             // guarded by mu_
  std::optional<bool> bodyMarkup_;    // guarded by mu_
};

// The text with the characters the notification markup gives meaning escaped.
std::string EscapeMarkup(const std::string& text);

}  // namespace hushway::platform
