// Desktop notifications on Linux: the desktop's notification service
// (org.freedesktop.Notifications) on the session bus, attributed to the application's launcher
// entry, without sound and shown briefly. Show may be called from any thread and returns at
// once: a thread of the notifier delivers the notifications in order, waiting at most a couple
// of seconds for the service each time and ignoring its failures, so a service that never
// answers holds nobody (the engine's state is published on the caller's thread). While the
// service does not answer, only the newest few notifications wait; older ones are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

namespace hushway::platform {

class DesktopNotifier {
 public:
  // `address`: the session bus (empty: the user's); `appID`: the launcher entry's name.
  DesktopNotifier(std::string address, std::string appID);
  ~DesktopNotifier();  // waits for a delivery under way (its call's time-out at most)
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void Show(const std::string& title, const std::string& message);

  // Notifications that may wait for delivery.
  static constexpr std::size_t kWaiting = 4;

 private:
  struct Note {
    std::string title, message;
  };
  void run();
  // The rest runs on the notifier's thread only.
  void deliver(const Note& note);
  // Connects when not connected; false when the bus is out of reach.
  bool connect();
  // Whether the service reads markup in the body, asked once per connection.
  bool bodyMarkup();

  const std::string address_;
  const std::string appID_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Note> waiting_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread thread_;        // started by the first Show; guarded by mu_
  sd_bus* bus_ = nullptr;             // the notifier's thread only
  std::optional<bool> bodyMarkup_;    // the notifier's thread only
};

// The text with the characters the notification markup gives meaning escaped.
std::string EscapeMarkup(const std::string& text);

}  // namespace hushway::platform
