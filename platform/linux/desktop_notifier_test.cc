// Notifications against a stand-in notification service on a private bus.
#include "platform/linux/desktop_notifier.h"

#include <gtest/gtest.h>

#include "tests/support/fake_desktop_services.h"
#include "tests/support/private_bus.h"

namespace hushway::platform {
namespace {

using testing::FakeNotifications;
using testing::PrivateBus;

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
    EXPECT_EQ(daemon.Lines(),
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
  EXPECT_EQ(daemon.Lines(), std::vector<std::string>{
                                "Corvane Hushway|com.example.Test|Account|found|"
                                "desktop-entry=com.example.Test suppress-sound=1|5000"});
  DesktopNotifier noBus("unix:path=/nonexistent/bus", "com.example.Test");
  noBus.Show("Corvane Hushway", "nowhere");  // returns without a bus
  EXPECT_EQ(daemon.Lines().size(), 1u);
}

}  // namespace
}  // namespace hushway::platform
