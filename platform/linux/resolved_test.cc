// The systemd-resolved client against a stand-in for resolved on a private D-Bus daemon: the
// real message signatures go over a real bus, and the stand-in records what arrives.
#include "platform/linux/resolved.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

// A private bus: dbus-daemon with a configuration that lets anyone own and call anything.
class PrivateBus {
 public:
  PrivateBus() {
    dir_ = fs::temp_directory_path() / ("hushway-bus-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    std::ofstream(dir_ / "bus.conf")
        << "<busconfig><type>session</type><listen>" << address_ << "</listen>"
        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
        << "<allow eavesdrop=\"true\"/>"
        << "<allow own=\"*\"/></policy></busconfig>\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);  // keep its warnings out of test logs
      if (null >= 0) ::dup2(null, 2);
      const std::string arg = "--config-file=" + (dir_ / "bus.conf").string();
      ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool ok() const { return pid_ > 0 && fs::exists(dir_ / "bus"); }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// Plays org.freedesktop.resolve1 and records each call as one line of text. Interface 99 is
// unknown to it, as a vanished link is to resolved.
class FakeResolved {
 public:
  explicit FakeResolved(const std::string& address) {
    bus_ = Connect(address);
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

TEST(Resolved, RefusesABusWithoutResolved) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  auto r = Resolved::Connect(bus.address());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "systemd-resolved is not running");
}

TEST(Resolved, SendsTheLinkSettingsOverTheBus) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  FakeResolved fake(bus.address());
  ASSERT_TRUE(fake.ok());
  auto r = Resolved::Connect(bus.address());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ResolverManager& m = **r;

  struct Step {
    const char* name;
    std::function<core::Status()> call;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {"resolvers of both families",
       [&] {
         return m.Set(7, {A("10.8.0.1"), A("2001:db8::53")});
       },
       {"SetLinkDNS 7 2:10.8.0.1 10:2001:db8::53", "SetLinkDomains 7 ~.",
        "SetLinkDefaultRoute 7 yes"}},
      {"empty list leaves resolvers alone", [&] { return m.Set(7, {}); }, {}},
      {"flush", [&] { return m.Flush(); }, {"FlushCaches"}},
      {"revert",
       [&] {
         m.Revert(7);
         return core::Status();
       },
       {"RevertLink 7"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto st = s.call();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(fake.TakeCalls(), s.want);
  }

  auto st = m.Set(99, {A("10.8.0.1")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "resolved SetLinkDNS: Link 99 not known");
  EXPECT_EQ(fake.TakeCalls(), std::vector<std::string>{}) << "nothing after a failed step";
}

}  // namespace
}  // namespace hushway::platform
