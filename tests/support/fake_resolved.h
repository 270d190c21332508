// A stand-in for systemd-resolved on a test's own bus: plays org.freedesktop.resolve1 and
// records each call as one line of text. Interface 99 is unknown to it, as a vanished link is
// to resolved.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ip.h"

namespace hushway::testing {

inline sd_bus* ConnectBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

class FakeResolved {
 public:
  explicit FakeResolved(const std::string& address) {
    bus_ = ConnectBus(address);
    if (!bus_) return;
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                                 "org.freedesktop.resolve1.Manager", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) {
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeResolved() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  static FakeResolved* Self(void* p) { return static_cast<FakeResolved*>(p); }
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  static int UnknownLink(int ifindex, sd_bus_error* err) {
    return sd_bus_error_setf(err, "org.freedesktop.resolve1.NoSuchLink", "Link %i not known",
                             ifindex);
  }

  static int SetLinkDNS(sd_bus_message* m, void* self, sd_bus_error* err) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    if (ifindex == 99) return UnknownLink(ifindex, err);
    std::string call = fmt::format("SetLinkDNS {}", ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* data = nullptr;
      std::size_t n = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &data, &n);
      const auto* b = static_cast<const std::uint8_t*>(data);
      std::optional<core::IPAddr> a;
      if (family == AF_INET && n == 4) a = core::IPAddr::V4({b[0], b[1], b[2], b[3]});
      if (family == AF_INET6 && n == 16) {
        std::array<std::uint8_t, 16> v6;
        std::copy(b, b + 16, v6.begin());
        a = core::IPAddr::V6(v6);
      }
      call += fmt::format(" {}:{}", family, a ? a->ToString() : "bad");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    Self(self)->Record(call);
    return sd_bus_reply_method_return(m, "");
  }
  static int SetLinkDomains(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string call = fmt::format("SetLinkDomains {}", ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    int routing = 0;
    while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) {
      call += fmt::format(" {}{}", routing ? "~" : "", name);
    }
    sd_bus_message_exit_container(m);
    Self(self)->Record(call);
    return sd_bus_reply_method_return(m, "");
  }
  static int SetLinkDefaultRoute(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0, on = 0;
    sd_bus_message_read(m, "ib", &ifindex, &on);
    Self(self)->Record(fmt::format("SetLinkDefaultRoute {} {}", ifindex, on ? "yes" : "no"));
    return sd_bus_reply_method_return(m, "");
  }
  static int FlushCaches(sd_bus_message* m, void* self, sd_bus_error*) {
    Self(self)->Record("FlushCaches");
    return sd_bus_reply_method_return(m, "");
  }
  static int RevertLink(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    Self(self)->Record(fmt::format("RevertLink {}", ifindex));
    return sd_bus_reply_method_return(m, "");
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDNS, 0),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, 0),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", SetLinkDefaultRoute, 0),
      SD_BUS_METHOD("FlushCaches", "", "", FlushCaches, 0),
      SD_BUS_METHOD("RevertLink", "i", "", RevertLink, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace hushway::testing
