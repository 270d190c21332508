// The tray item against a stand-in StatusNotifierWatcher on a private bus: what a panel reads
// (properties, the menu's layout) and what it sends (clicks) go over a real bus.
#include "platform/linux/status_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "tests/support/fake_desktop_services.h"
#include "tests/support/private_bus.h"

namespace hushway::platform {
namespace {

using testing::FakeWatcher;
using testing::PrivateBus;

// Waits (up to a generous limit) until `done` holds; whether it did.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TrayImages TestImages() {
  return {{{1, 1, std::string("\xff\x01\x02\x03", 4)}, {2, 1, std::string(8, '\x10')}},
          {{1, 1, std::string("\xff\x0e\x9f\x8c", 4)}}};
}

// Records the actions the menu calls, from the bus thread.
struct ActionLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void Add(const char* name) {
    std::lock_guard lock(mu);
    calls.emplace_back(name);
    cv.notify_all();
  }
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    return calls;
  }
  app::TrayActions Actions() {
    return {.show = [this] { Add("show"); },
            .toggle = [this] { Add("toggle"); },
            .quit = [this] { Add("quit"); },
            .quitting = [] { return false; }};
  }
};

// What a panel does: reads the item and its menu, and clicks.
class Panel {
 public:
  Panel(const std::string& address, std::string item)
      : bus_(testing::ConnectBus(address)), item_(std::move(item)) {}
  ~Panel() { sd_bus_flush_close_unref(bus_); }

  std::string ToolTip() {
    sd_bus_message* m = Property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip",
                                 "(sa(iiay)ss)");
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    EXPECT_GE(sd_bus_message_enter_container(m, 'r', "sa(iiay)ss"), 0);
    sd_bus_message_read(m, "s", &icon);
    sd_bus_message_skip(m, "a(iiay)");
    sd_bus_message_read(m, "ss", &title, &text);
    std::string tip = title != nullptr ? title : "(none)";
    sd_bus_message_unref(m);
    return tip;
  }
  std::vector<Pixmap> Icon() {
    sd_bus_message* m = Property("/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                 "IconPixmap", "a(iiay)");
    std::vector<Pixmap> images;
    sd_bus_message_enter_container(m, 'a', "(iiay)");
    while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
      Pixmap p;
      const void* data = nullptr;
      std::size_t size = 0;
      sd_bus_message_read(m, "ii", &p.width, &p.height);
      sd_bus_message_read_array(m, 'y', &data, &size);
      p.argb.assign(static_cast<const char*>(data), size);
      images.push_back(p);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_unref(m);
    return images;
  }
  std::string StringProperty(const char* path, const char* interface, const char* name) {
    sd_bus_message* m = Property(path, interface, name, "s");
    const char* v = nullptr;
    sd_bus_message_read(m, "s", &v);
    std::string s = v != nullptr ? v : "(none)";
    sd_bus_message_unref(m);
    return s;
  }
  // The menu as "id:label" or "id:-" for a separator, "(off)" marking a disabled item.
  std::vector<std::string> Menu() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(bus_, item_.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                 "GetLayout", &error, &reply, "iias", 0, -1, 0),
              0)
        << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    std::vector<std::string> items;
    std::uint32_t revision = 0;
    sd_bus_message_read(reply, "u", &revision);
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    int root = -1;
    sd_bus_message_read(reply, "i", &root);
    EXPECT_EQ(root, 0);
    sd_bus_message_skip(reply, "a{sv}");
    sd_bus_message_enter_container(reply, 'a', "v");
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
      sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      int id = 0;
      sd_bus_message_read(reply, "i", &id);
      std::string label = "-", flags;
      sd_bus_message_enter_container(reply, 'a', "{sv}");
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(reply, "s", &key);
        if (std::string(key) == "label") {
          const char* v = nullptr;
          sd_bus_message_read(reply, "v", "s", &v);
          label = v;
        } else if (std::string(key) == "enabled") {
          int on = 1;
          sd_bus_message_read(reply, "v", "b", &on);
          if (!on) flags = " (off)";
        } else {
          sd_bus_message_skip(reply, "v");
        }
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
      sd_bus_message_skip(reply, "av");
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      items.push_back(std::to_string(id) + ":" + label + flags);
    }
    sd_bus_message_unref(reply);
    return items;
  }
  void Click(int id) {
    EXPECT_GE(sd_bus_call_method(bus_, item_.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                 "Event", nullptr, nullptr, "isvu", id, "clicked", "s", "", 0u),
              0);
  }
  void ClickGroup(int id) {
    EXPECT_GE(sd_bus_call_method(bus_, item_.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                 "EventGroup", nullptr, nullptr, "a(isvu)", 2, id, "hovered",
                                 "s", "", 0u, id, "clicked", "s", "", 0u),
              0);
  }
  void Activate() {
    EXPECT_GE(sd_bus_call_method(bus_, item_.c_str(), "/StatusNotifierItem",
                                 "org.kde.StatusNotifierItem", "Activate", nullptr, nullptr,
                                 "ii", 10, 10),
              0);
  }

 private:
  sd_bus_message* Property(const char* path, const char* interface, const char* name,
                           const char* type) {
    sd_bus_message* m = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_get_property(bus_, item_.c_str(), path, interface, name, &error, &m, type),
              0)
        << name << ": " << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    return m;
  }

  sd_bus* bus_;
  std::string item_;
};

// Starts the item and waits for `watcher` to have its registration; null when the start failed.
std::unique_ptr<StatusNotifier> StartRegistered(const PrivateBus& bus, FakeWatcher& watcher,
                                                ActionLog& log) {
  auto tray = StatusNotifier::Start(bus.address(), TestImages(), app::TrayLook(), log.Actions());
  if (!tray) {
    ADD_FAILURE() << tray.error().text();
    return nullptr;
  }
  EXPECT_EQ(watcher.WaitForLines(1),
            std::vector<std::string>{"register " + (*tray)->ServiceName()});
  return std::move(*tray);
}

TEST(StatusNotifier, RegistersAndShowsTheLookAndMenuThatFollowTheState) {
  PrivateBus bus("sni");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ok());
  ActionLog log;
  auto tray = StartRegistered(bus, watcher, log);
  ASSERT_NE(tray, nullptr);
  StatusNotifier& item = *tray;
  EXPECT_TRUE(item.Shown());

  Panel panel(bus.address(), item.ServiceName());
  EXPECT_EQ(panel.StringProperty("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title"),
            "Corvane Hushway");
  EXPECT_EQ(panel.StringProperty("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Status"),
            "Active");
  EXPECT_EQ(panel.ToolTip(), "Hushway — disconnected");
  EXPECT_EQ(panel.Icon(), TestImages().normal);
  const std::vector<std::string> initial = {"1:Disconnected (off)", "2:-", "3:Show Hushway",
                                            "4:Connect", "5:-", "6:Quit"};
  EXPECT_EQ(panel.Menu(), initial);

  item.Show({true, "Hushway — connected", "Connected", "Disconnect"});
  EXPECT_EQ(watcher.WaitForLines(4),
            (std::vector<std::string>{"register " + item.ServiceName(), "NewIcon", "NewToolTip",
                                      "labels 1=Connected 4=Disconnect"}));
  EXPECT_EQ(panel.ToolTip(), "Hushway — connected");
  EXPECT_EQ(panel.Icon(), TestImages().connected);
  EXPECT_EQ(panel.Menu()[0], "1:Connected (off)");
  EXPECT_EQ(panel.Menu()[3], "4:Disconnect");

  // The same look again sends nothing; only the labels change here.
  item.Show({true, "Hushway — connected", "Connected", "Disconnect"});
  item.Show({true, "Hushway — connected", "Connected", "Connect"});
  EXPECT_EQ(watcher.WaitForLines(5).back(), "labels 1=Connected 4=Connect");
  EXPECT_EQ(watcher.Lines().size(), 5u);
}

TEST(StatusNotifier, ClicksOnTheIconAndTheMenuCallTheirActions) {
  PrivateBus bus("sni-click");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  FakeWatcher watcher(bus.address());
  ActionLog log;
  auto tray = StatusNotifier::Start(bus.address(), TestImages(), app::TrayLook(), log.Actions());
  ASSERT_TRUE(tray.has_value()) << tray.error().text();
  Panel panel(bus.address(), (*tray)->ServiceName());
  panel.Activate();
  panel.Click(1);  // the status line does nothing
  panel.Click(3);
  panel.Click(4);
  panel.ClickGroup(6);
  EXPECT_EQ(log.WaitFor(4), (std::vector<std::string>{"show", "show", "toggle", "quit"}));
}

TEST(StatusNotifier, WithoutAWatcherThereIsNoTrayAndARestartedWatcherGetsTheItemAgain) {
  PrivateBus bus("sni-none");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  ActionLog log;
  auto none = StatusNotifier::Start(bus.address(), TestImages(), app::TrayLook(), log.Actions());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().text().starts_with("tray: no StatusNotifierWatcher on the session bus"))
      << none.error().text();

  auto watcher = std::make_unique<FakeWatcher>(bus.address());
  auto tray = StatusNotifier::Start(bus.address(), TestImages(), app::TrayLook(), log.Actions());
  ASSERT_TRUE(tray.has_value()) << tray.error().text();
  EXPECT_EQ(watcher->WaitForLines(1).size(), 1u);
  EXPECT_TRUE((*tray)->Shown());
  watcher.reset();
  EXPECT_TRUE(Eventually([&] { return !(*tray)->Shown(); })) << "the panel went with its watcher";
  FakeWatcher restarted(bus.address());
  EXPECT_EQ(restarted.WaitForLines(1),
            std::vector<std::string>{"register " + (*tray)->ServiceName()});
  EXPECT_TRUE(Eventually([&] { return (*tray)->Shown(); }));
}

// A watcher whose panel has not registered its host (or has none): the item is registered,
// but nothing shows it until a host comes, and once the last host goes nothing shows it again.
TEST(StatusNotifier, AWatcherWithoutAHostTakesTheItemButOnlyAHostShowsIt) {
  PrivateBus bus("sni-host");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  FakeWatcher watcher(bus.address(), false);
  ASSERT_TRUE(watcher.ok());
  ActionLog log;
  auto tray = StartRegistered(bus, watcher, log);
  ASSERT_NE(tray, nullptr);
  StatusNotifier& item = *tray;
  EXPECT_FALSE(item.Shown());
  watcher.SetHost(true);
  EXPECT_TRUE(Eventually([&] { return item.Shown(); }));
  watcher.SetHost(false);
  EXPECT_TRUE(Eventually([&] { return !item.Shown(); }));
}

// The tray is made before the window opens: a watcher that takes the registration and never
// answers must not hold the start. The item registers in the background, and as nothing said
// that a host shows it, it counts as not shown.
TEST(StatusNotifier, AWatcherThatNeverAnswersDoesNotHoldTheStart) {
  PrivateBus bus("sni-mute");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  testing::SilentService mute(bus.address(), "org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(mute.ok());
  ActionLog log;
  const auto start = std::chrono::steady_clock::now();
  auto tray = StatusNotifier::Start(bus.address(), TestImages(), app::TrayLook(), log.Actions());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(tray.has_value()) << tray.error().text();
  EXPECT_FALSE((*tray)->Shown());
}

}  // namespace
}  // namespace hushway::platform
