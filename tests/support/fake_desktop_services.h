// Stand-ins for the desktop's services on a test's own bus, each recording what reaches it as
// lines of text: a StatusNotifierWatcher (the panel's registry of tray items, which also
// records the change signals the items send, with or without a host that shows them) and a
// notification service; and a service that never answers.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_resolved.h"

namespace hushway::testing {

// A service thread on its own connection that records lines and lets tests wait for them.
class FakeBusService {
 public:
  virtual ~FakeBusService() { Stop(); }
  bool ok() const { return ok_; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (up to a generous limit, for slow machines) until `n` lines have arrived.
  std::vector<std::string> WaitForLines(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
    return lines_;
  }
  // Waits (as WaitForLines) for a line that contains `part`; that line, or "" when none came.
  std::string WaitForLineWith(const std::string& part) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& l : lines_) {
        if (l.find(part) != std::string::npos) found = l;
      }
      return !found.empty();
    });
    return found;
  }

 protected:
  // `setup` adds the service's objects and names on the connected bus.
  void Start(const std::string& address, const std::function<bool(sd_bus*)>& setup) {
    bus_ = ConnectBus(address);
    if (bus_ == nullptr || !setup(bus_)) return;
    ok_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        runPosted();
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  // Runs `f` with the bus on the service's thread, the one that may use it, within 20 ms.
  void Post(std::function<void(sd_bus*)> f) {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(f));
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  }
  void runPosted() {
    std::vector<std::function<void(sd_bus*)>> due;
    {
      std::lock_guard lock(mu_);
      due.swap(posted_);
    }
    for (const auto& f : due) f(bus_);
  }
  void Record(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::vector<std::function<void(sd_bus*)>> posted_;  // guarded by mu_
};

// Records "register <service>", and from registered items "NewIcon", "NewToolTip" and
// "labels <id>=<label> ..." for a menu's ItemsPropertiesUpdated. `host`: a panel that shows
// the items is registered with it (IsStatusNotifierHostRegistered).
class FakeWatcher final : public FakeBusService {
 public:
  explicit FakeWatcher(const std::string& address, bool host = true) : host_(host) {
    Start(address, [this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", kVtable, this) >= 0 &&
             sd_bus_add_match(bus, nullptr,
                              "type='signal',interface='org.kde.StatusNotifierItem'", OnSignal,
                              this) >= 0 &&
             sd_bus_add_match(bus, nullptr,
                              "type='signal',interface='com.canonical.dbusmenu',"
                              "member='ItemsPropertiesUpdated'",
                              OnLabels, this) >= 0 &&
             sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) >= 0;
    });
  }
  ~FakeWatcher() override { Stop(); }

  // A panel's host registers (true) or goes (false), and the watcher says so.
  void SetHost(bool on) {
    Post([this, on](sd_bus* bus) {
      host_ = on;
      sd_bus_emit_signal(bus, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                         "");
    });
  }

 private:
  static int HostProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<FakeWatcher*>(self)->host_ ? 1 : 0);
  }
  static int Register(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* service = nullptr;
    sd_bus_message_read(m, "s", &service);
    static_cast<FakeWatcher*>(self)->Record(std::string("register ") + service);
    return sd_bus_reply_method_return(m, "");
  }
  static int OnSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<FakeWatcher*>(self)->Record(sd_bus_message_get_member(m));
    return 0;
  }
  static int OnLabels(sd_bus_message* m, void* self, sd_bus_error*) {
    std::string line = "labels";
    sd_bus_message_enter_container(m, 'a', "(ia{sv})");
    while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
      int id = 0;
      sd_bus_message_read(m, "i", &id);
      sd_bus_message_enter_container(m, 'a', "{sv}");
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char *key = nullptr, *value = nullptr;
        sd_bus_message_read(m, "s", &key);
        sd_bus_message_read(m, "v", "s", &value);
        line += " " + std::to_string(id) + "=" + value;
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    }
    static_cast<FakeWatcher*>(self)->Record(line);
    return 0;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Register, 0),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", HostProperty, 0, 0),
      SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
      SD_BUS_SIGNAL("StatusNotifierHostUnregistered", "", 0),
      SD_BUS_VTABLE_END,
  };
  bool host_;  // the service's thread only, once it runs
};

// Records each notification as
// "<app>|<icon>|<summary>|<body>|desktop-entry=<id> suppress-sound=<0/1>|<timeout>".
class FakeNotifications final : public FakeBusService {
 public:
  FakeNotifications(const std::string& address, bool bodyMarkup) : bodyMarkup_(bodyMarkup) {
    Start(address, [this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", kVtable, this) >= 0 &&
             sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) >= 0;
    });
  }
  ~FakeNotifications() override { Stop(); }

 private:
  static int Capabilities(sd_bus_message* m, void* self, sd_bus_error*) {
    if (static_cast<FakeNotifications*>(self)->bodyMarkup_) {
      return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
    }
    return sd_bus_reply_method_return(m, "as", 1, "body");
  }
  static int Notify(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    sd_bus_message_skip(m, "as");
    std::string hints;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const char* type = nullptr;
      sd_bus_message_peek_type(m, nullptr, &type);
      std::string value;
      if (std::string(type) == "s") {
        const char* s = nullptr;
        sd_bus_message_read(m, "v", "s", &s);
        value = s;
      } else if (std::string(type) == "b") {
        int b = 0;
        sd_bus_message_read(m, "v", "b", &b);
        value = std::to_string(b);
      } else {
        sd_bus_message_skip(m, "v");
        value = "?";
      }
      hints += (hints.empty() ? "" : " ") + std::string(key) + "=" + value;
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    std::int32_t timeout = 0;
    sd_bus_message_read(m, "i", &timeout);
    static_cast<FakeNotifications*>(self)->Record(
        std::string(app) + "|" + icon + "|" + summary + "|" + body + "|" + hints + "|" +
        std::to_string(timeout));
    return sd_bus_reply_method_return(m, "u", 1u);
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", Capabilities, 0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Notify, 0),
      SD_BUS_VTABLE_END,
  };
  const bool bodyMarkup_;
};

// Owns a service's well-known name and never answers a call: a desktop service that hangs.
// Calls to it wait until their time-out, or until this object goes (the bus then answers
// them with an error).
class SilentService {
 public:
  SilentService(const std::string& address, const char* name) : bus_(ConnectBus(address)) {
    ok_ = bus_ != nullptr && sd_bus_request_name(bus_, name, 0) >= 0;
  }
  ~SilentService() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;
  bool ok() const { return ok_; }

 private:
  sd_bus* bus_;
  bool ok_ = false;
};

}  // namespace hushway::testing
