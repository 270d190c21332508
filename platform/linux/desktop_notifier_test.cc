// Notifications against a stand-in notification service on a private bus.
#include "platform/linux/desktop_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/support/fake_desktop_services.h"
#include "tests/support/private_bus.h"

namespace hushway::platform {
namespace {

using testing::FakeNotifications;
using testing::PrivateBus;
using testing::SilentService;

TEST(DesktopNotifier, ShowsTitleAndMessageQuietlyAndBrieflyUnderTheLauncherEntry) {
  struct Case {
    bool markup;
    std::string message, body;
  } cases[] = {
      {false, "Connected — Oslo, NO · 203.0.113.5", "Connected — Oslo, NO · 203.0.113.5"},
      {false, "gateway said <b>no</b> & left", "gateway said <b>no</b> & left"},
      {true, "gateway said <b>no</b> & left", "gateway said &lt;b&gt;no&lt;/b&gt; &amp; left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + (c.markup ? " (markup)" : ""));
    PrivateBus bus("notify");
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    FakeNotifications daemon(bus.address(), c.markup);
    ASSERT_TRUE(daemon.ok());
    DesktopNotifier notifier(bus.address(), "com.example.Test");
    notifier.Show("Corvane Hushway", c.message);
    EXPECT_EQ(daemon.WaitForLines(1),
              std::vector<std::string>{"Corvane Hushway|com.example.Test|Corvane Hushway|" +
                                       c.body +
                                       "|desktop-entry=com.example.Test suppress-sound=1|5000"});
  }
}

TEST(DesktopNotifier, AMissingServiceCostsOnlyThatNotification) {
  PrivateBus bus("notify-late");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  DesktopNotifier notifier(bus.address(), "com.example.Test");
  notifier.Show("Corvane Hushway", "lost");
  FakeNotifications daemon(bus.address(), false);
  notifier.Show("Account", "found");
  // The first one may come too, once the service is there.
  EXPECT_EQ(daemon.WaitForLineWith("|found|"),
            "Corvane Hushway|com.example.Test|Account|found|"
            "desktop-entry=com.example.Test suppress-sound=1|5000");
  DesktopNotifier noBus("unix:path=/nonexistent/bus", "com.example.Test");
  noBus.Show("Corvane Hushway", "nowhere");  // goes nowhere, harms nothing
}

// Notifications come from the thread that publishes the engine's state: a notification
// service that takes calls and never answers must not hold that thread. Show returns at once;
// once a working service is there, notifications reach it again.
TEST(DesktopNotifier, AServiceThatNeverAnswersDoesNotHoldTheCaller) {
  PrivateBus bus("notify-mute");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  auto mute = std::make_unique<SilentService>(bus.address(), "org.freedesktop.Notifications");
  ASSERT_TRUE(mute->ok());
  DesktopNotifier notifier(bus.address(), "com.example.Test");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) notifier.Show("Corvane Hushway", "into the void");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  mute.reset();
  FakeNotifications daemon(bus.address(), false);
  ASSERT_TRUE(daemon.ok());
  notifier.Show("Corvane Hushway", "heard");
  EXPECT_NE(daemon.WaitForLineWith("|heard|"), "");
  // Of those that waited meanwhile, only the newest few may still come.
  EXPECT_LE(daemon.Lines().size(), DesktopNotifier::kWaiting + 1);
}

}  // namespace
}  // namespace hushway::platform
