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

#include "tests/support/fake_resolved.h"
#include "tests/support/private_bus.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so pass valid address literals only.
core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

using testing::FakeResolved;
using testing::PrivateBus;

// A running bus is not enough: Connect has to notice that resolved is absent and fail, which
// leaves the caller free to use resolv.conf instead.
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
  // An entry of `want` is a method name with its arguments as they arrived: 7 is the interface
  // index, and 2 and 10 are AF_INET and AF_INET6, so one SetLinkDNS message carries the servers of
  // both families.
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
    // The lists must match exactly, so a superfluous or reordered call fails the step too.
    EXPECT_EQ(fake.TakeCalls(), s.want);
  }

  auto st = m.Set(99, {A("10.8.0.1")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "resolved SetLinkDNS: Link 99 not known");
  EXPECT_EQ(fake.TakeCalls(), std::vector<std::string>{}) << "nothing after a failed step";
}

}  // namespace
}  // namespace hushway::platform
