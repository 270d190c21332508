#include "platform/windows/win_router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/windows/command_line.h"
#include "platform/windows/filter_session.h"
#include "platform/windows/testdata/recording_fwp.h"
#include "tests/support/log_capture.h"

namespace hushway::platform::windows {
namespace {

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }
core::IPNet N(const char* s) { return *core::IPNet::Parse(s); }

using Lines = std::vector<std::string>;

// Records every command as the command line it would start, and answers from a script keyed
// by that line; anything unscripted succeeds with no output.
class RecordingRunner : public CommandRunner {
 public:
  core::Result<ProcessExit> Execute(const std::vector<std::string>& args) override {
    const std::string line = CommandLine(args);
    lines.push_back(line);
    if (auto it = answers.find(line); it != answers.end()) return it->second;
    return failAll ? ProcessExit{1, "failed\r\n"} : ProcessExit{};
  }
  Lines Take() { return std::exchange(lines, {}); }

  std::map<std::string, core::Result<ProcessExit>> answers;
  bool failAll = false;
  Lines lines;
};

class RecordingKillSwitch : public KillSwitch {
 public:
  core::Status Enable(std::uint64_t luid, const std::vector<core::IPAddr>& resolvers, bool allowLAN,
                      const void* owner) override {
    calls.push_back(fmt::format("enable {:#x} {} lan={}", luid, resolvers.size(), allowLAN));
    lastResolvers = resolvers;
    owners.push_back(owner);
    return answer;
  }
  void Close(const void* owner) override {
    calls.push_back("close");
    owners.push_back(owner);
  }

  core::Status answer;
  std::vector<core::IPAddr> lastResolvers;
  Lines calls;
  std::vector<const void*> owners;  // the router named by each call
};

class FakeDevice : public engine::Device, public engine::luidProvider {
 public:
  explicit FakeDevice(std::string name = "Hushway") : name_(std::move(name)) {}
  core::Status Close() override { return {}; }
  std::string Name() override { return name_; }
  core::Result<std::size_t> Read(std::span<std::uint8_t>) override { return 0; }
  core::Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return p.size(); }
  std::uint64_t LUID() override { return 0x8000001234; }

 private:
  std::string name_;
};

// A device that cannot say its LUID.
class PlainDevice : public engine::Device {
 public:
  core::Status Close() override { return {}; }
  std::string Name() override { return "Hushway"; }
  core::Result<std::size_t> Read(std::span<std::uint8_t>) override { return 0; }
  core::Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return p.size(); }
};

// `defaults` are "<gateway> <interface> <metric>" of default routes; `others` whole lines.
std::string RoutePrint4(const Lines& defaults, const Lines& others = {}) {
  std::string out =
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  for (const auto& d : defaults) out += "          0.0.0.0          0.0.0.0  " + d + "\r\n";
  for (const auto& o : others) out += o + "\r\n";
  return out;
}

std::string RoutePrint6(const Lines& defaults) {
  std::string out = "Active Routes:\r\n If Metric Network Destination      Gateway\r\n";
  for (const auto& d : defaults) out += d + "\r\n";
  return out;
}

engine::TunnelConfig FullTunnel() {
  engine::TunnelConfig c;
  c.Address = A("10.8.0.5");
  c.Netmask = std::array<std::uint8_t, 4>{255, 255, 255, 0};
  c.DefaultRoute = true;
  return c;
}

engine::TunnelConfig SplitTunnel() {
  engine::TunnelConfig c = FullTunnel();
  c.DefaultRoute = false;
  c.SplitInclude = {N("10.1.0.0/16"), N("172.20.0.0/16")};
  return c;
}

const std::string kAddress =
    "netsh interface ip set address name=Hushway static 10.8.0.5 255.255.255.0";
const Lines kMetrics = {"netsh interface ipv4 set interface interface=Hushway metric=1",
                        "netsh interface ipv6 set interface interface=Hushway metric=1"};
const Lines kHalves4 = {
    "netsh interface ipv4 add route prefix=0.0.0.0/1 interface=Hushway metric=1 store=active",
    "netsh interface ipv4 add route prefix=128.0.0.0/1 interface=Hushway metric=1 store=active"};
const Lines kHalves6 = {
    "netsh interface ipv6 add route prefix=::/1 interface=Hushway metric=1 store=active",
    "netsh interface ipv6 add route prefix=8000::/1 interface=Hushway metric=1 store=active"};
const Lines kDeleteHalves = {"netsh interface ipv6 delete route ::/1 Hushway",
                             "netsh interface ipv6 delete route 8000::/1 Hushway",
                             "netsh interface ipv4 delete route 0.0.0.0/1 Hushway",
                             "netsh interface ipv4 delete route 128.0.0.0/1 Hushway"};

Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class WinRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_->answers["route print -4"] =
        ProcessExit{0, RoutePrint4({"192.168.1.1  192.168.1.23  25"})};
    runner_->answers["route print -6"] =
        ProcessExit{0, RoutePrint6({" 12    281 ::/0                     fe80::1"})};
  }
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<RecordingKillSwitch> ks_ = std::make_shared<RecordingKillSwitch>();
  WinRouter router_{runner_, ks_};
  FakeDevice dev_;
};

TEST_F(WinRouterTest, ConfigureRunsEveryCommandInOrder) {
  struct Case {
    const char* name;
    engine::TunnelConfig config;
    std::vector<core::IPAddr> resolvers;
    std::optional<core::IPAddr> server;
    Lines want;
  };
  const Case cases[] = {
      {"full tunnel",
       FullTunnel(),
       {A("10.8.0.1"), A("fd00::1"), A("10.8.0.2")},
       A("198.51.100.7"),
       Cat({{kAddress},
            kMetrics,
            {"netsh interface ip set dns name=Hushway static 10.8.0.1 validate=no",
             "netsh interface ip add dns name=Hushway 10.8.0.2 index=2 validate=no",
             "netsh interface ipv6 set dns name=Hushway static fd00::1 validate=no",
             "netsh interface ipv4 add route prefix=10.8.0.1/32 interface=Hushway metric=1 "
             "store=active",
             "netsh interface ipv6 add route prefix=fd00::1/128 interface=Hushway metric=1 "
             "store=active",
             "netsh interface ipv4 add route prefix=10.8.0.2/32 interface=Hushway metric=1 "
             "store=active",
             "route print -4", "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1"},
            kHalves4,
            kHalves6})},
      {"split tunnel: the host route, its networks and no IPv4 halves",
       SplitTunnel(),
       {},
       A("198.51.100.7"),
       Cat({{kAddress},
            kMetrics,
            {"route print -4", "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1",
             "netsh interface ipv4 add route prefix=10.1.0.0/16 interface=Hushway metric=1 "
             "store=active",
             "netsh interface ipv4 add route prefix=172.20.0.0/16 interface=Hushway metric=1 "
             "store=active"},
            kHalves6})},
      {"IPv6 gateway: host route through the IPv6 default route's interface",
       FullTunnel(),
       {},
       A("2001:db8::7"),
       Cat({{kAddress},
            kMetrics,
            {"route print -6",
             "netsh interface ipv6 add route prefix=2001:db8::7/128 interface=12 nexthop=fe80::1 "
             "metric=1 store=active"},
            kHalves4,
            kHalves6})},
      {"IPv6 gateway in a split tunnel keeps its host route",
       SplitTunnel(),
       {},
       A("2001:db8::7"),
       Cat({{kAddress},
            kMetrics,
            {"route print -6",
             "netsh interface ipv6 add route prefix=2001:db8::7/128 interface=12 nexthop=fe80::1 "
             "metric=1 store=active",
             "netsh interface ipv4 add route prefix=10.1.0.0/16 interface=Hushway metric=1 "
             "store=active",
             "netsh interface ipv4 add route prefix=172.20.0.0/16 interface=Hushway metric=1 "
             "store=active"},
            kHalves6})},
      {"no server: no host route",
       FullTunnel(),
       {},
       std::nullopt,
       Cat({{kAddress}, kMetrics, kHalves4, kHalves6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinRouter router(runner_, ks_);
    ASSERT_TRUE(router.Configure(dev_, c.config, c.resolvers, c.server).has_value());
    EXPECT_EQ(runner_->Take(), c.want);
  }
}

TEST_F(WinRouterTest, AddressMaskFallsBackToAHostMask) {
  engine::TunnelConfig c = FullTunnel();
  c.Netmask.reset();
  ASSERT_TRUE(router_.Configure(dev_, c, {}, std::nullopt).has_value());
  EXPECT_EQ(runner_->Take().front(),
            "netsh interface ip set address name=Hushway static 10.8.0.5 255.255.255.255");
}

engine::TunnelConfig FullTunnel6(std::optional<int> prefix) {
  engine::TunnelConfig c = FullTunnel();
  c.Address = A("fd00:8::5");
  c.Prefix6 = prefix;
  return c;
}

// An IPv6 tunnel address goes to netsh's IPv6 context with the prefix the gateway pushed (a
// host prefix without one); the IPv4 context's mask means nothing for it.
TEST_F(WinRouterTest, AnIPv6TunnelAddressGetsThePushedPrefix) {
  const struct {
    const char* name;
    std::optional<int> prefix;
    std::string want;
  } cases[] = {
      {"pushed /64", 64,
       "netsh interface ipv6 add address interface=Hushway address=fd00:8::5/64 store=active"},
      {"none pushed", std::nullopt,
       "netsh interface ipv6 add address interface=Hushway address=fd00:8::5/128 store=active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinRouter router(runner_, ks_);
    ASSERT_TRUE(router.Configure(dev_, FullTunnel6(c.prefix), {}, std::nullopt).has_value());
    EXPECT_EQ(runner_->Take(), Cat({{c.want}, kMetrics, kHalves4, kHalves6}));
  }
}

// A reconnect that brings the same address keeps it (connections use it as their source); a
// new address takes the old one's place; a failed add fails Configure like the IPv4 address.
// As with IPv4, the address goes away with the adapter, not at Teardown.
TEST_F(WinRouterTest, AnIPv6TunnelAddressIsKeptOrReplacedOnReconnect) {
  const std::string add5 =
      "netsh interface ipv6 add address interface=Hushway address=fd00:8::5/64 store=active";
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel6(64), {}, std::nullopt).has_value());
  EXPECT_EQ(runner_->Take().front(), add5);

  ASSERT_TRUE(router_.Configure(dev_, FullTunnel6(64), {}, std::nullopt).has_value());
  EXPECT_EQ(runner_->Take(), Cat({kMetrics, kHalves4, kHalves6}));

  engine::TunnelConfig next = FullTunnel6(64);
  next.Address = A("fd00:8::9");
  ASSERT_TRUE(router_.Configure(dev_, next, {}, std::nullopt).has_value());
  Lines lines = runner_->Take();
  lines.resize(2);
  EXPECT_EQ(lines,
            (Lines{"netsh interface ipv6 delete address interface=Hushway address=fd00:8::5",
                   "netsh interface ipv6 add address interface=Hushway address=fd00:8::9/64 "
                   "store=active"}));

  // Back to an IPv4 address: the IPv6 one goes.
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, std::nullopt).has_value());
  lines = runner_->Take();
  lines.resize(2);
  EXPECT_EQ(lines, (Lines{"netsh interface ipv6 delete address interface=Hushway address=fd00:8::9",
                          kAddress}));

  ASSERT_TRUE(router_.Teardown().has_value());
  EXPECT_EQ(runner_->Take(), kDeleteHalves);

  runner_->answers[add5] = ProcessExit{1, "The object already exists.\r\n"};
  WinRouter fresh(runner_, ks_);
  const auto st = fresh.Configure(dev_, FullTunnel6(64), {}, std::nullopt);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), add5 + ": exit status 1 (The object already exists.)");
  EXPECT_EQ(runner_->Take(), Lines{add5});
}

TEST_F(WinRouterTest, WithoutATunnelAddressNothingRuns) {
  engine::TunnelConfig c = FullTunnel();
  c.Address.reset();
  const auto st = router_.Configure(dev_, c, {}, std::nullopt);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "set address on Hushway: no tunnel address");
  EXPECT_EQ(runner_->Take(), Lines{});
}

TEST_F(WinRouterTest, AnAdapterNameWithABlankStaysOneArgument) {
  FakeDevice dev("My VPN");
  ASSERT_TRUE(router_.Configure(dev, FullTunnel(), {A("10.8.0.1")}, std::nullopt).has_value());
  const Lines lines = runner_->Take();
  EXPECT_EQ(lines[0],
            R"(netsh interface ip set address "name=My VPN" static 10.8.0.5 255.255.255.0)");
  EXPECT_EQ(lines[3], R"(netsh interface ip set dns "name=My VPN" static 10.8.0.1 validate=no)");
}

TEST_F(WinRouterTest, WithoutADefaultGatewayTheHalfRoutesStillGoIn) {
  runner_->answers["route print -4"] = ProcessExit{0, RoutePrint4({})};
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")).has_value());
  EXPECT_EQ(runner_->Take(), Cat({{kAddress}, kMetrics, {"route print -4"}, kHalves4, kHalves6}));
  // Nothing to refresh from either.
  const auto st = router_.RefreshServerRoute();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no default gateway found");
}

TEST_F(WinRouterTest, OnlyTheAddressStepFailsConfigure) {
  // Every other command failing is ignored: the session goes on, all commands ran.
  runner_->failAll = true;
  runner_->answers[kAddress] = ProcessExit{};
  runner_->answers["route print -4"] =
      ProcessExit{0, RoutePrint4({"192.168.1.1  192.168.1.23  25"})};
  ASSERT_TRUE(
      router_.Configure(dev_, FullTunnel(), {A("10.8.0.1")}, A("198.51.100.7")).has_value());
  EXPECT_EQ(runner_->Take().size(), 11u);

  runner_->answers[kAddress] = ProcessExit{
      1, "\r\nThe filename, directory name, or volume label syntax is incorrect.\r\n\r\n"};
  WinRouter fresh(runner_, ks_);
  const auto st = fresh.Configure(dev_, FullTunnel(), {A("10.8.0.1")}, A("198.51.100.7"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            kAddress +
                ": exit status 1 (The filename, directory name, or volume label syntax is "
                "incorrect.)");
  EXPECT_EQ(runner_->Take(), Lines{kAddress});
  // Not applied: Teardown only closes the kill switch.
  ASSERT_TRUE(fresh.Teardown().has_value());
  EXPECT_EQ(runner_->Take(), Lines{});
  EXPECT_EQ(ks_->calls, Lines{"close"});
}

TEST_F(WinRouterTest, RefreshServerRouteFollowsTheDefaultGateway) {
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")).has_value());
  runner_->Take();

  // Unchanged gateway, host route in place: only the route print.
  runner_->answers["route print -4"] = ProcessExit{
      0,
      RoutePrint4({"192.168.1.1  192.168.1.23  25"},
                  {"     198.51.100.7  255.255.255.255      192.168.1.1    192.168.1.23     26"})};
  ASSERT_TRUE(router_.RefreshServerRoute().has_value());
  EXPECT_EQ(runner_->Take(), Lines{"route print -4"});

  // The lower-metric line wins.
  runner_->answers["route print -4"] =
      ProcessExit{0, RoutePrint4({"10.0.0.1  10.0.0.9  35", "172.16.0.1  172.16.0.9  20"})};
  ASSERT_TRUE(router_.RefreshServerRoute().has_value());
  EXPECT_EQ(runner_->Take(),
            (Lines{"route print -4", "route delete 198.51.100.7",
                   "route add 198.51.100.7 mask 255.255.255.255 172.16.0.1 metric 1"}));

  // route.exe failing is the bare run error; the host route stays as it is.
  runner_->answers["route print -4"] = ProcessExit{1, "boom"};
  const auto st = router_.RefreshServerRoute();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "exit status 1");
  EXPECT_EQ(runner_->Take(), Lines{"route print -4"});
}

// An interface that goes down loses its routes, the host route to the gateway among them, and
// comes back with the same default gateway (a Wi-Fi reconnect, a DHCP renewal). A refresh
// puts the host route back, for a gateway of either family; one with the route in place
// changes nothing.
TEST_F(WinRouterTest, AHostRouteWindowsDroppedWithItsInterfaceIsPutBack) {
  struct Case {
    const char* server;
    std::string print;          // the route print of the server's family
    std::string withHostRoute;  // its output while the host route is in place
    std::string add;
    std::string restored;
  };
  const Case cases[] = {
      {"198.51.100.7", "route print -4",
       RoutePrint4({"192.168.1.1  192.168.1.23  25"},
                   {"     198.51.100.7  255.255.255.255      192.168.1.1    192.168.1.23     26"}),
       "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1",
       "router: host route 198.51.100.7/32 via 192.168.1.1 restored"},
      {"2001:db8::7", "route print -6",
       RoutePrint6({" 12    281 ::/0                     fe80::1",
                    " 12     26 2001:db8::7/128          fe80::1"}),
       "netsh interface ipv6 add route prefix=2001:db8::7/128 interface=12 nexthop=fe80::1 "
       "metric=1 store=active",
       "router: host route 2001:db8::7/128 via fe80::1 on interface 12 restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    testing::LogCapture log;
    const auto withoutHostRoute = runner_->answers[c.print];
    WinRouter router(runner_, ks_);
    ASSERT_TRUE(router.Configure(dev_, FullTunnel(), {}, A(c.server)).has_value());
    runner_->Take();

    runner_->answers[c.print] = ProcessExit{0, c.withHostRoute};
    ASSERT_TRUE(router.RefreshServerRoute().has_value());
    EXPECT_EQ(runner_->Take(), Lines{c.print});

    runner_->answers[c.print] = withoutHostRoute;
    ASSERT_TRUE(router.RefreshServerRoute().has_value());
    EXPECT_EQ(runner_->Take(), (Lines{c.print, c.add}));
    EXPECT_TRUE(log.Contains(c.restored)) << log.Text();

    runner_->answers[c.print] = ProcessExit{0, c.withHostRoute};
    ASSERT_TRUE(router.RefreshServerRoute().has_value());
    EXPECT_EQ(runner_->Take(), Lines{c.print});
    runner_->answers[c.print] = withoutHostRoute;
  }
}

// Putting it back can fail like any route command: the refresh says which route and why.
TEST_F(WinRouterTest, AHostRouteThatCannotBePutBackFailsTheRefresh) {
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")).has_value());
  const std::string add = "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1";
  runner_->answers[add] = ProcessExit{1, "The route addition failed: Element not found.\r\n"};
  const auto st = router_.RefreshServerRoute();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "restore host route 198.51.100.7/32 via 192.168.1.1: " + add +
                ": exit status 1 (The route addition failed: Element not found.)");
}

TEST_F(WinRouterTest, RefreshReportsTheRouteAddFailure) {
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")).has_value());
  runner_->answers["route print -4"] = ProcessExit{0, RoutePrint4({"10.0.0.1  10.0.0.9  35"})};
  runner_->answers["route add 198.51.100.7 mask 255.255.255.255 10.0.0.1 metric 1"] =
      ProcessExit{1, "The route addition failed: The object already exists.\r\n"};
  const auto st = router_.RefreshServerRoute();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "route add 198.51.100.7 mask 255.255.255.255 10.0.0.1 metric 1: exit status 1 (The "
            "route addition failed: The object already exists.)");
}

TEST_F(WinRouterTest, ASplitSessionsHostRouteFollowsTheDefaultGatewayToo) {
  ASSERT_TRUE(router_.RefreshServerRoute().has_value());  // not applied yet
  EXPECT_EQ(runner_->Take(), Lines{});
  ASSERT_TRUE(router_.Configure(dev_, SplitTunnel(), {}, A("198.51.100.7")).has_value());
  runner_->Take();
  runner_->answers["route print -4"] = ProcessExit{0, RoutePrint4({"10.0.0.1  10.0.0.9  35"})};
  ASSERT_TRUE(router_.RefreshServerRoute().has_value());
  EXPECT_EQ(runner_->Take(),
            (Lines{"route print -4", "route delete 198.51.100.7",
                   "route add 198.51.100.7 mask 255.255.255.255 10.0.0.1 metric 1"}));
}

TEST_F(WinRouterTest, SetServerRouteMovesTheHostRoute) {
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")).has_value());
  runner_->Take();

  // The same address: nothing deleted first, the route re-added through the current gateway.
  ASSERT_TRUE(router_.SetServerRoute(A("198.51.100.7")).has_value());
  EXPECT_EQ(runner_->Take(),
            (Lines{"route print -4", "route delete 198.51.100.7",
                   "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1"}));

  ASSERT_TRUE(router_.SetServerRoute(A("203.0.113.9")).has_value());
  EXPECT_EQ(runner_->Take(),
            (Lines{"route delete 198.51.100.7", "route print -4", "route delete 203.0.113.9",
                   "route add 203.0.113.9 mask 255.255.255.255 192.168.1.1 metric 1"}));

  // Teardown removes the new one.
  ASSERT_TRUE(router_.Teardown().has_value());
  EXPECT_EQ(runner_->Take(), Cat({kDeleteHalves, {"route delete 203.0.113.9"}}));
}

TEST_F(WinRouterTest, AnIPv6HostRouteMovesWithItsGateway) {
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, A("2001:db8::7")).has_value());
  runner_->Take();
  runner_->answers["route print -6"] =
      ProcessExit{0, RoutePrint6({" 12 281 ::/0 fe80::1", " 9 20 ::/0 fe80::2"})};
  ASSERT_TRUE(router_.RefreshServerRoute().has_value());
  EXPECT_EQ(runner_->Take(),
            (Lines{"route print -6",
                   "netsh interface ipv6 delete route prefix=2001:db8::7/128 interface=12 "
                   "nexthop=fe80::1",
                   "netsh interface ipv6 add route prefix=2001:db8::7/128 interface=9 "
                   "nexthop=fe80::2 metric=1 store=active"}));
  ASSERT_TRUE(router_.Teardown().has_value());
  EXPECT_EQ(runner_->Take(),
            Cat({kDeleteHalves,
                 {"netsh interface ipv6 delete route prefix=2001:db8::7/128 interface=9 "
                  "nexthop=fe80::2"}}));
}

TEST_F(WinRouterTest, ConfigureAgainWithANewServerDropsTheOldHostRoute) {
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")).has_value());
  runner_->Take();
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, A("203.0.113.9")).has_value());
  const Lines lines = runner_->Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "route delete 198.51.100.7");
  EXPECT_EQ(lines[1], kAddress);
}

TEST_F(WinRouterTest, TeardownRemovesWhatTheSessionAdded) {
  ASSERT_TRUE(router_.Configure(dev_, SplitTunnel(), {}, A("198.51.100.7")).has_value());
  runner_->Take();
  ASSERT_TRUE(router_.Teardown().has_value());
  EXPECT_EQ(runner_->Take(), Cat({kDeleteHalves,
                                  {"route delete 198.51.100.7",
                                   "netsh interface ipv4 delete route 10.1.0.0/16 Hushway",
                                   "netsh interface ipv4 delete route 172.20.0.0/16 Hushway"}}));
  EXPECT_EQ(ks_->calls, Lines{"close"});
  // A second Teardown has nothing left but the kill switch.
  ASSERT_TRUE(router_.Teardown().has_value());
  EXPECT_EQ(runner_->Take(), Lines{});
}

// A resolver in the client's own network would be reached on the physical link, around the
// tunnel: each resolver gets a host route into the tunnel, except the gateway's own address
// (its host route keeps the session's stream outside) and a stub on loopback. A new list
// moves the routes; Teardown removes them.
TEST_F(WinRouterTest, ResolversAreReachedThroughTheTunnel) {
  ASSERT_TRUE(router_
                  .Configure(dev_, FullTunnel(),
                             {A("192.168.1.53"), A("198.51.100.7"), A("127.0.0.1"), A("fd00::53")},
                             A("198.51.100.7"))
                  .has_value());
  const auto routes = [&] {
    Lines out;
    for (const std::string& l : runner_->Take()) {
      if (l.find("/32 ") != std::string::npos || l.find("/128 ") != std::string::npos) {
        if (l.find("nexthop=") == std::string::npos) out.push_back(l);
      }
    }
    return out;
  };
  EXPECT_EQ(routes(),
            (Lines{"netsh interface ipv4 add route prefix=192.168.1.53/32 interface=Hushway "
                   "metric=1 store=active",
                   "netsh interface ipv6 add route prefix=fd00::53/128 interface=Hushway metric=1 "
                   "store=active"}));
  ASSERT_TRUE(router_.SetDNS({A("192.168.1.53"), A("10.20.0.53")}).has_value());
  EXPECT_EQ(routes(),
            (Lines{"netsh interface ipv6 delete route fd00::53/128 Hushway",
                   "netsh interface ipv4 add route prefix=10.20.0.53/32 interface=Hushway "
                   "metric=1 store=active"}));
  ASSERT_TRUE(router_.Teardown().has_value());
  EXPECT_EQ(routes(), (Lines{"netsh interface ipv4 delete route 192.168.1.53/32 Hushway",
                             "netsh interface ipv4 delete route 10.20.0.53/32 Hushway"}));
}

TEST_F(WinRouterTest, SetDNSActsOnlyWhileApplied) {
  ASSERT_TRUE(router_.SetDNS({A("10.8.0.1")}).has_value());
  EXPECT_EQ(runner_->Take(), Lines{});
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, std::nullopt).has_value());
  runner_->Take();
  ASSERT_TRUE(router_.SetDNS({A("10.8.0.1"), A("10.8.0.2")}).has_value());
  EXPECT_EQ(runner_->Take(),
            (Lines{"netsh interface ip set dns name=Hushway static 10.8.0.1 validate=no",
                   "netsh interface ip add dns name=Hushway 10.8.0.2 index=2 validate=no",
                   "netsh interface ipv4 add route prefix=10.8.0.1/32 interface=Hushway metric=1 "
                   "store=active",
                   "netsh interface ipv4 add route prefix=10.8.0.2/32 interface=Hushway metric=1 "
                   "store=active",
                   "ipconfig /flushdns"}));
  // IPv6 resolvers go to netsh's IPv6 context, each family numbered on its own.
  ASSERT_TRUE(router_.SetDNS({A("2001:db8::53"), A("10.8.0.1"), A("2001:db8::54")}).has_value());
  EXPECT_EQ(runner_->Take(),
            (Lines{"netsh interface ip set dns name=Hushway static 10.8.0.1 validate=no",
                   "netsh interface ipv6 set dns name=Hushway static 2001:db8::53 validate=no",
                   "netsh interface ipv6 add dns name=Hushway 2001:db8::54 index=2 validate=no",
                   "netsh interface ipv4 delete route 10.8.0.2/32 Hushway",
                   "netsh interface ipv6 add route prefix=2001:db8::53/128 interface=Hushway "
                   "metric=1 store=active",
                   "netsh interface ipv6 add route prefix=2001:db8::54/128 interface=Hushway "
                   "metric=1 store=active",
                   "ipconfig /flushdns"}));
  ASSERT_TRUE(router_.SetDNS({}).has_value());
  EXPECT_EQ(runner_->Take(), (Lines{"netsh interface ipv6 delete route 2001:db8::53/128 Hushway",
                                    "netsh interface ipv4 delete route 10.8.0.1/32 Hushway",
                                    "netsh interface ipv6 delete route 2001:db8::54/128 Hushway",
                                    "ipconfig /flushdns"}));
  ASSERT_TRUE(router_.Teardown().has_value());
  runner_->Take();
  EXPECT_FALSE(router_.SetDNS({A("10.8.0.1")}).has_value());
  EXPECT_EQ(runner_->Take(), Lines{});
}

TEST_F(WinRouterTest, FirewallGoesThroughTheKillSwitchInFullTunnelSessionsOnly) {
  struct Case {
    const char* name;
    engine::TunnelConfig config;
    bool withLUID;
    const char* wantError;  // empty: enabled
  };
  const Case cases[] = {
      {"full tunnel", FullTunnel(), true, ""},
      {"split tunnel", SplitTunnel(), true, "split-tunnel session: firewall not used"},
      {"no LUID", FullTunnel(), false, "no adapter LUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ks = std::make_shared<RecordingKillSwitch>();
    WinRouter router(runner_, ks);
    PlainDevice plain;
    engine::Device& dev = c.withLUID ? static_cast<engine::Device&>(dev_) : plain;
    ASSERT_TRUE(router.Configure(dev, c.config, {}, std::nullopt).has_value());
    const auto st = router.EnableFirewall({{A("10.8.0.1"), A("fd00::1")}, true});
    if (*c.wantError == '\0') {
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(ks->calls, Lines{"enable 0x8000001234 2 lan=true"});
      EXPECT_EQ(ks->owners, std::vector<const void*>{&router});
      EXPECT_EQ(ks->lastResolvers, (std::vector<core::IPAddr>{A("10.8.0.1"), A("fd00::1")}));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.wantError);
      EXPECT_EQ(ks->calls, Lines{});
    }
    ASSERT_TRUE(router.Teardown().has_value());
    EXPECT_EQ(ks->calls.back(), "close");
    EXPECT_EQ(ks->owners.back(), &router);
  }
}

// A rebuild is one more Enable, which the kill switch turns into a replacement in one step:
// nothing closes the filters in between.
TEST_F(WinRouterTest, ARebuildIsAnotherEnableWithoutAClose) {
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, std::nullopt).has_value());
  ASSERT_TRUE(router_.EnableFirewall({{A("10.8.0.1")}, true}).has_value());
  ASSERT_TRUE(router_.EnableFirewall({{A("10.8.0.53"), A("fd00::53")}, false}).has_value());
  EXPECT_EQ(ks_->calls,
            (Lines{"enable 0x8000001234 1 lan=true", "enable 0x8000001234 2 lan=false"}));
}

TEST_F(WinRouterTest, AKillSwitchFailureReachesThePolicyUnchanged) {
  ks_->answer =
      core::Fail("Firewall error at platform/windows/filter_session.cc:88: Access is denied.");
  ASSERT_TRUE(router_.Configure(dev_, FullTunnel(), {}, std::nullopt).has_value());
  const auto st = router_.EnableFirewall({{}, false});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "Firewall error at platform/windows/filter_session.cc:88: Access is denied.");
}

}  // namespace
}  // namespace hushway::platform::windows

namespace hushway::platform::windows {
namespace {

using wfp::testing::FakeIdentity;
using wfp::testing::RecordingFwp;

// A session that ends late (a cancelled attempt, an old teardown) must never touch what a
// newer session put in place, and no call on an ended router may change the system again.
TEST_F(WinRouterTest, AnEndedRouterRefusesEveryCallAndLeavesTheNewerKillSwitch) {
  auto fwp = std::make_shared<RecordingFwp>();
  FakeIdentity identity;
  auto filters = std::make_shared<wfp::FilterSession>(fwp, identity);
  WinRouter older(runner_, filters), newer(runner_, filters);
  ASSERT_TRUE(older.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")).has_value());
  ASSERT_TRUE(older.EnableFirewall({{}, false}).has_value());
  ASSERT_TRUE(newer.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")).has_value());
  ASSERT_TRUE(newer.EnableFirewall({{}, true}).has_value());
  ASSERT_EQ(fwp->open.size(), 1u);
  fwp->Take();
  runner_->Take();

  // The older router's end removes its routes and leaves the newer filters in force.
  ASSERT_TRUE(older.Teardown().has_value());
  EXPECT_EQ(runner_->Take(), Cat({kDeleteHalves, {"route delete 198.51.100.7"}}));
  EXPECT_EQ(fwp->Take(), Lines{});
  EXPECT_TRUE(filters->IsOpen());

  struct Call {
    const char* name;
    std::function<core::Status()> run;
  };
  const Call calls[] = {
      {"Configure", [&] { return older.Configure(dev_, FullTunnel(), {}, A("198.51.100.7")); }},
      {"SetDNS", [&] { return older.SetDNS({A("10.8.0.9")}); }},
      {"EnableFirewall", [&] { return older.EnableFirewall({{}, false}); }},
      {"RefreshServerRoute", [&] { return older.RefreshServerRoute(); }},
      {"SetServerRoute", [&] { return older.SetServerRoute(A("203.0.113.9")); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const auto st = c.run();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "router: the session has ended");
    EXPECT_EQ(runner_->Take(), Lines{}) << "a command ran";
    EXPECT_EQ(fwp->Take(), Lines{}) << "the filtering platform was called";
  }
  // Ending again touches nothing either.
  ASSERT_TRUE(older.Teardown().has_value());
  EXPECT_EQ(runner_->Take(), Lines{});
  EXPECT_EQ(fwp->Take(), Lines{});
  EXPECT_TRUE(filters->IsOpen());

  ASSERT_TRUE(newer.Teardown().has_value());
  EXPECT_EQ(fwp->Take(), Lines{"close"});
  EXPECT_FALSE(filters->IsOpen());
}

}  // namespace
}  // namespace hushway::platform::windows
