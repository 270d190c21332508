// The tray on Linux desktops: a StatusNotifierItem with its menu exported as a DBusMenu on the
// session bus, registered with the desktop's StatusNotifierWatcher, which the panel reads.
// One thread serves the bus; Show may be called from any thread. The menu and a click on the
// icon call the actions on the bus thread.
//
// Not supported: desktops without a StatusNotifierWatcher (Start then fails and the
// application runs without a tray); a watcher that starts after us is not waited for, but a
// watcher that restarts gets the item registered again. A watcher without a host (no panel
// that shows items) takes the item, but nothing shows it: Shown says so, until a host comes.
// Start does not wait for the registration, and waits for the watcher's word on its host only
// briefly, so a watcher that never answers costs the start little.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_link.h"
#include "app/tray.h"
#include "core/error.h"

namespace hushway::platform {

// One image of an icon: ARGB32 pixels in network byte order, row by row.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;
  bool operator==(const Pixmap&) const = default;
};

struct TrayImages {
  std::vector<Pixmap> normal;
  std::vector<Pixmap> connected;
};

class StatusNotifier {
 public:
  // Connects to the session bus at `address` (empty: the user's), exports the item showing
  // `look` and its menu, and registers it with the watcher.
  static core::Result<std::unique_ptr<StatusNotifier>> Start(const std::string& address,
                                                             TrayImages images,
                                                             const app::TrayLook& look,
                                                             app::TrayActions actions);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  void Show(const app::TrayLook& look);
  // Whether a panel shows the item: the watcher has a host registered. Any thread.
  bool Shown() const { return hostShown_.load(); }
  // The item's well-known name on the bus.
  const std::string& ServiceName() const { return service_; }

  struct Connection;  // the sd-bus objects and callbacks

 private:
  StatusNotifier(TrayImages images, const app::TrayLook& look, app::TrayActions actions);
  void run();
  void wake();

  const TrayImages images_;
  const app::TrayActions actions_;
  std::string service_;
  int wakeFd_ = -1;
  std::thread thread_;

  // Guards bus_, look_, actionsDue_ and hostAnswered_; never held while running an action.
  std::mutex mu_;
  std::unique_ptr<Connection> bus_;
  app::TrayLook look_;
  std::vector<std::function<void()>> actionsDue_;  // menu clicks to run once unlocked
  bool stopping_ = false;
  bool hostAnswered_ = false;  // the first word on the host came
  std::condition_variable hostAnswer_;
  std::atomic<bool> hostShown_{false};

  friend struct Connection;
};

}  // namespace hushway::platform
