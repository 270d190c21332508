#include "platform/linux/router.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/net/protect.h"
#include "platform/linux/kill_switch.h"
#include "platform/linux/nftables.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/rtnetlink.h"
#include "platform/linux/tun_device.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/netns.h"
#include "tests/support/table_sampler.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;
using testing::NetnsLab;
using Set = std::set<std::string>;

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }
core::IPNet N(const char* s) { return *core::IPNet::Parse(s); }

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the kernel holds that a router could have added: routes carrying our protocol number
// ("dst via gw dev name") and the addresses on interface `index`.
struct KernelState {
  Set routes;
  Set addresses;
};

// An unlisted link comes back as its number, so an unexpected route still shows up in the
// comparison instead of being lost.
std::string LinkName(Rtnl& rtnl, int index) {
  // The lab has few links; try the names it uses.
  for (const char* n : {"Hushway", "c0", "lo"}) {
    if (auto l = rtnl.LinkByName(n); l && *l && (*l)->index == index) return n;
  }
  return std::to_string(index);
}

// Gives sets of text, so the order in which the kernel lists routes does not matter. Pass an index
// of 0, which no interface has, when only the routes are of interest.
KernelState Record(int index) {
  KernelState s;
  auto rtnl = Rtnl::Open();
  EXPECT_TRUE(rtnl.has_value());
  for (int family : {AF_INET, AF_INET6}) {
    auto routes = rtnl->Routes(family);
    EXPECT_TRUE(routes.has_value());
    for (const auto& r : *routes) {
      // Leaves out the lab's own routes, such as its default route, which carry another protocol
      // number.
      if (r.protocol != nl::kRouteProtocol) continue;
      std::string text = r.dst.ToString();
      if (r.gateway) text += " via " + r.gateway->ToString();
      s.routes.insert(text + " dev " + LinkName(*rtnl, r.oif));
    }
    auto addrs = rtnl->Addresses(family);
    EXPECT_TRUE(addrs.has_value());
    for (const auto& a : *addrs) {
      // The kernel gives interfaces IPv6 link-local addresses (fe80::/10) by itself; skipping them
      // leaves what the router set.
      if (a.index == index && !(a.local.addr.Bytes16()[0] == 0xfe)) {
        s.addresses.insert(a.local.ToString());
      }
    }
  }
  return s;
}

// The cast to a reference throws for a device without a LUID, so a test cannot carry on with a
// wrong index.
int IndexOf(engine::Device& d) {
  return static_cast<int>(dynamic_cast<engine::luidProvider&>(d).LUID());
}

engine::TunnelConfig FullTunnel() {
  engine::TunnelConfig c;
  c.Address = A("10.8.0.5");
  c.Netmask = std::array<std::uint8_t, 4>{255, 255, 255, 0};
  c.DefaultRoute = true;
  return c;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before resolv_ is set. TearDown still runs after a skip, which is why it checks for an
    // empty path.
    if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    lab_ = std::make_unique<NetnsLab>("r");
    ASSERT_TRUE(lab_->ok()) << "namespace lab could not be created";
    // The process id keeps test processes that run side by side from sharing one file.
    resolv_ = fs::temp_directory_path() / ("hushway-router-resolv-" + std::to_string(::getpid()));
    std::ofstream(resolv_) << original_;
  }
  void TearDown() override {
    if (!resolv_.empty()) {
      fs::remove(resolv_);
      fs::remove(ResolvConf::KeptPath(resolv_));
    }
  }
  // Hands over a ResolvConf on the temporary file instead of letting NewResolverManager choose, so
  // a systemd-resolved on the test machine is never involved. Routers made in one test share that
  // file.
  std::unique_ptr<LinuxRouter> NewRouter() {
    return std::make_unique<LinuxRouter>(std::make_unique<ResolvConf>(resolv_));
  }
  void InClient(const std::function<void()>& fn) { NetnsLab::RunIn(lab_->client(), fn); }
  static void Ip(const std::string& args) {
    // Inside InClient the child process inherits the client namespace; outside it the caller has
    // to pass "-n". A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_EQ(std::system(("ip " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }

  std::unique_ptr<NetnsLab> lab_;
  fs::path resolv_;
  const std::string original_ = "nameserver 192.168.77.1\n";
};

TEST_F(RouterTest, ConfigureInstallsAndTeardownRemovesExactlyOurs) {
  struct Case {
    const char* name;
    std::function<void(engine::TunnelConfig&)> edit;
    std::optional<core::IPAddr> server;
    std::vector<std::string> setup;  // extra "ip" commands in the client namespace
    Set routes;
    Set addresses;
  };
  // The resolvers below (10.8.0.1, 2001:db8::53) get host routes through the tunnel in every
  // session.
  const std::string dns4 = "10.8.0.1/32 dev Hushway", dns6 = "2001:db8::53/128 dev Hushway";
  const Case cases[] = {
      {"full tunnel: host route through the lower-metric default",
       [](auto&) {},
       A("198.51.100.10"),
       {"route add default via 192.168.77.254 metric 50"},
       {"0.0.0.0/1 dev Hushway", "128.0.0.0/1 dev Hushway", "::/1 dev Hushway",
        "8000::/1 dev Hushway", "198.51.100.10/32 via 192.168.77.254 dev c0", dns4, dns6},
       {"10.8.0.5/24"}},
      {"full tunnel without a default route: no host route",
       [](auto&) {},
       A("198.51.100.10"),
       {"route del default"},
       {"0.0.0.0/1 dev Hushway", "128.0.0.0/1 dev Hushway", "::/1 dev Hushway",
        "8000::/1 dev Hushway", dns4, dns6},
       {"10.8.0.5/24"}},
      {"split tunnel: pushed networks, the IPv6 halves and the host route",
       [](engine::TunnelConfig& c) {
         c.DefaultRoute = false;
         c.SplitInclude = {N("10.1.0.0/16"), N("172.20.0.0/16")};
       },
       A("198.51.100.10"),
       {},
       {"10.1.0.0/16 dev Hushway", "172.20.0.0/16 dev Hushway", "::/1 dev Hushway",
        "8000::/1 dev Hushway", "198.51.100.10/32 via 192.168.77.1 dev c0", dns4, dns6},
       {"10.8.0.5/24"}},
      {"split tunnel with an IPv6 gateway: its host route through the IPv6 default",
       [](engine::TunnelConfig& c) {
         c.DefaultRoute = false;
         c.SplitInclude = {N("10.1.0.0/16")};
       },
       A("2001:db8:113::2"),
       {},
       {"10.1.0.0/16 dev Hushway", "::/1 dev Hushway", "8000::/1 dev Hushway",
        "2001:db8:113::2/128 via 2001:db8:77::1 dev c0", dns4, dns6},
       {"10.8.0.5/24"}},
      {"no netmask: a host address",
       [](engine::TunnelConfig& c) { c.Netmask.reset(); },
       std::nullopt,
       {},
       {"0.0.0.0/1 dev Hushway", "128.0.0.0/1 dev Hushway", "::/1 dev Hushway",
        "8000::/1 dev Hushway", dns4, dns6},
       {"10.8.0.5/32"}},
      {"IPv6 tunnel address with the prefix the gateway pushed",
       [](engine::TunnelConfig& c) {
         c.Address = A("fd00:8::5");
         c.Prefix6 = 64;
       },
       std::nullopt,
       {},
       {"0.0.0.0/1 dev Hushway", "128.0.0.0/1 dev Hushway", "::/1 dev Hushway",
        "8000::/1 dev Hushway", dns4, dns6},
       {"fd00:8::5/64"}},
      {"IPv6 tunnel address without a prefix: a host address, not the IPv4 default",
       [](engine::TunnelConfig& c) { c.Address = A("fd00:8::5"); },
       std::nullopt,
       {},
       {"0.0.0.0/1 dev Hushway", "128.0.0.0/1 dev Hushway", "::/1 dev Hushway",
        "8000::/1 dev Hushway", dns4, dns6},
       {"fd00:8::5/128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the lab's one default route, then the case's own changes.
    Ip("-n " + lab_->client() + " route flush exact 0.0.0.0/0");
    Ip("-n " + lab_->client() + " route add default via 192.168.77.1 metric 100");
    for (const auto& cmd : c.setup) Ip("-n " + lab_->client() + " " + cmd);
    InClient([&] {
      auto dev = newPlatformDevice("Hushway", 1400);
      ASSERT_TRUE(dev.has_value()) << dev.error().text();
      auto router = NewRouter();
      engine::TunnelConfig config = FullTunnel();
      c.edit(config);
      auto st = router->Configure(**dev, config, {A("10.8.0.1"), A("2001:db8::53")}, c.server);
      ASSERT_TRUE(st.has_value()) << st.error().text();
      const KernelState s = Record(IndexOf(**dev));
      EXPECT_EQ(s.routes, c.routes);
      EXPECT_EQ(s.addresses, c.addresses);
      EXPECT_EQ(Read(resolv_).substr(Read(resolv_).find('\n') + 1),
                "nameserver 10.8.0.1\nnameserver 2001:db8::53\n");

      ASSERT_TRUE(router->Teardown().has_value());
      const KernelState after = Record(IndexOf(**dev));
      EXPECT_EQ(after.routes, Set{});
      EXPECT_EQ(after.addresses, Set{});
      EXPECT_EQ(Read(resolv_), original_);
      EXPECT_FALSE(fs::exists(ResolvConf::KeptPath(resolv_)));
      (void)(*dev)->Close();
    });
  }
}

TEST_F(RouterTest, ServerRouteFollowsTheDefaultGateway) {
  const std::string ns = lab_->client();
  InClient([&] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto router = NewRouter();
    ASSERT_TRUE(router->Configure(**dev, FullTunnel(), {}, A("198.51.100.10")).has_value());
    const int index = IndexOf(**dev);
    auto host = [&] {
      Set out;
      for (const auto& r : Record(index).routes) {
        if (r.rfind("198.51.100.", 0) == 0) out.insert(r);
      }
      return out;
    };
    EXPECT_EQ(host(), Set{"198.51.100.10/32 via 192.168.77.1 dev c0"});

    // Unchanged gateway: nothing to do.
    EXPECT_TRUE(router->RefreshServerRoute().has_value());
    EXPECT_EQ(host(), Set{"198.51.100.10/32 via 192.168.77.1 dev c0"});

    // A default route with a lower metric appears: the host route moves to it.
    Ip("route add default via 192.168.77.254 metric 50");
    EXPECT_TRUE(router->RefreshServerRoute().has_value());
    EXPECT_EQ(host(), Set{"198.51.100.10/32 via 192.168.77.254 dev c0"});

    // A new server: the old host route goes, the new one comes.
    EXPECT_TRUE(router->SetServerRoute(A("198.51.100.20")).has_value());
    EXPECT_EQ(host(), Set{"198.51.100.20/32 via 192.168.77.254 dev c0"});

    // No default route left: an error, and the old host route stays.
    Ip("route del default via 192.168.77.254");
    Ip("route del default");
    // Both default routes are gone now, the one with metric 50 and the lab's own.
    auto st = router->RefreshServerRoute();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "no default gateway found");
    EXPECT_EQ(host(), Set{"198.51.100.20/32 via 192.168.77.254 dev c0"});

    ASSERT_TRUE(router->Teardown().has_value());
    EXPECT_EQ(Record(index).routes, Set{});
    // After Teardown the router refuses, and changes nothing.
    EXPECT_FALSE(router->RefreshServerRoute().has_value());
    EXPECT_EQ(Record(index).routes, Set{});
    (void)(*dev)->Close();
  });
}

// The link goes down and comes back with its address and default routes (a Wi-Fi reconnect, a
// DHCP renewal): the kernel dropped every route through it, the host route to the gateway among
// them, and the gateway is the same as before. A refresh puts the host route back, for a
// gateway of either family, and a refresh with the route in place changes nothing.
TEST_F(RouterTest, AHostRouteTheKernelDroppedWithItsLinkIsPutBack) {
  struct Case {
    const char* server;
    const char* hostRoute;
  };
  const Case cases[] = {
      {"198.51.100.10", "198.51.100.10/32 via 192.168.77.1 dev c0"},
      {"2001:db8:100::53", "2001:db8:100::53/128 via 2001:db8:77::1 dev c0"},
  };
  InClient([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.server);
      auto dev = newPlatformDevice("Hushway", 1400);
      ASSERT_TRUE(dev.has_value()) << dev.error().text();
      auto router = NewRouter();
      ASSERT_TRUE(router->Configure(**dev, FullTunnel(), {}, A(c.server)).has_value());
      const int index = IndexOf(**dev);
      const auto hostRoutes = [&] {
        Set out;
        for (const auto& r : Record(index).routes) {
          if (r.find(" dev c0") != std::string::npos) out.insert(r);
        }
        return out;
      };
      ASSERT_EQ(hostRoutes(), Set{c.hostRoute});

      Ip("link set c0 down");
      EXPECT_EQ(hostRoutes(), Set{});
      Ip("link set c0 up");
      Ip("addr replace 2001:db8:77::2/64 dev c0 nodad");
      Ip("route replace default via 192.168.77.1 metric 100");
      Ip("-6 route replace default via 2001:db8:77::1 metric 100");
      EXPECT_TRUE(router->RefreshServerRoute().has_value());
      EXPECT_EQ(hostRoutes(), Set{c.hostRoute});
      EXPECT_TRUE(router->RefreshServerRoute().has_value());
      EXPECT_EQ(hostRoutes(), Set{c.hostRoute});

      ASSERT_TRUE(router->Teardown().has_value());
      EXPECT_EQ(Record(index).routes, Set{});
      (void)(*dev)->Close();
    }
  });
}

// A resolver in the client's own network would be reached on the physical link, around the
// tunnel: every resolver gets a host route through the tunnel, except the gateway's own
// address (its host route keeps the session's stream outside) and a stub on loopback. The
// routes follow SetDNS and go with Teardown.
TEST_F(RouterTest, ResolversAreReachedThroughTheTunnel) {
  InClient([&] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    const int index = IndexOf(**dev);
    auto router = NewRouter();
    const auto dnsRoutes = [&] {
      Set out;
      for (const auto& r : Record(index).routes) {
        if (r.find("/1 ") == std::string::npos && r.find(" via ") == std::string::npos) {
          out.insert(r);
        }
      }
      return out;
    };
    ASSERT_TRUE(router
                    ->Configure(**dev, FullTunnel(),
                                {A("192.168.77.53"), A("198.51.100.10"), A("127.0.0.53"),
                                 A("2001:db8:77::53")},
                                A("198.51.100.10"))
                    .has_value());
    EXPECT_EQ(dnsRoutes(),
              (Set{"192.168.77.53/32 dev Hushway", "2001:db8:77::53/128 dev Hushway"}));
    ASSERT_TRUE(router->SetDNS({A("10.20.0.53")}).has_value());
    EXPECT_EQ(dnsRoutes(), Set{"10.20.0.53/32 dev Hushway"});
    ASSERT_TRUE(router->Teardown().has_value());
    EXPECT_EQ(Record(index).routes, Set{});
    (void)(*dev)->Close();
  });
}

TEST_F(RouterTest, AddressFailureAloneFailsConfigure) {
  InClient([&] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    // Read while the interface exists, so that the later Record asks about the interface that was
    // closed.
    const int index = IndexOf(**dev);
    auto router = NewRouter();
    // The interface is gone, so the address cannot be set.
    (void)(*dev)->Close();
    auto st = router->Configure(**dev, FullTunnel(), {A("10.8.0.1")}, A("198.51.100.10"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "set address 10.8.0.5/24 on Hushway: No such device");
    EXPECT_EQ(Record(index).routes, Set{});
    EXPECT_EQ(Read(resolv_), original_) << "no later step may run";
    // Configure never got as far as marking itself applied, so Teardown has nothing to remove and
    // still succeeds.
    EXPECT_TRUE(router->Teardown().has_value());
  });
}

TEST_F(RouterTest, SetDNSActsOnlyWhileApplied) {
  InClient([&] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto router = NewRouter();
    // An early call succeeds without effect, unlike the one after Teardown below, which is an
    // error. The file stays untouched both times.
    ASSERT_TRUE(router->SetDNS({A("10.8.0.9")}).has_value());
    EXPECT_EQ(Read(resolv_), original_);
    ASSERT_TRUE(router->Configure(**dev, FullTunnel(), {}, std::nullopt).has_value());
    EXPECT_EQ(Read(resolv_), original_) << "an empty list leaves resolvers alone";
    ASSERT_TRUE(router->SetDNS({A("10.8.0.9")}).has_value());
    EXPECT_NE(Read(resolv_).find("nameserver 10.8.0.9\n"), std::string::npos);
    ASSERT_TRUE(router->Teardown().has_value());
    EXPECT_EQ(Read(resolv_), original_);
    EXPECT_FALSE(router->SetDNS({A("10.8.0.9")}).has_value());
    EXPECT_EQ(Read(resolv_), original_);
    (void)(*dev)->Close();
  });
}

TEST_F(RouterTest, FirewallRefusalsAndRebuilds) {
  InClient([&] {
    // Unmarked gateway sockets would be cut off by the table: no kill switch without the mark.
    net::SetSocketProtect(nullptr);
    {
      auto dev = newPlatformDevice("Hushway", 1400);
      ASSERT_TRUE(dev.has_value()) << dev.error().text();
      auto router = NewRouter();
      ASSERT_TRUE(router->Configure(**dev, FullTunnel(), {}, std::nullopt).has_value());
      auto st = router->EnableFirewall({{}, false});
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), "gateway sockets are not marked");
      ASSERT_TRUE(router->Teardown().has_value());
      (void)(*dev)->Close();
    }
    MarkGatewaySockets();
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto router = NewRouter();
    auto st = router->EnableFirewall({{}, false});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "no adapter LUID");

    engine::TunnelConfig split = FullTunnel();
    split.DefaultRoute = false;
    split.SplitInclude = {N("10.1.0.0/16")};
    ASSERT_TRUE(router->Configure(**dev, split, {}, std::nullopt).has_value());
    st = router->EnableFirewall({{}, false});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "split-tunnel session: firewall not used");
    EXPECT_FALSE(KillSwitchEnabled());
    ASSERT_TRUE(router->Teardown().has_value());

    auto full = NewRouter();
    ASSERT_TRUE(full->Configure(**dev, FullTunnel(), {}, std::nullopt).has_value());
    ASSERT_TRUE(full->EnableFirewall({{A("10.8.0.1")}, false}).has_value());
    EXPECT_EQ(NftList("list table inet hushway")->find("192.168.0.0/16"), std::string::npos);
    // Enabling again rebuilds the table for the new policy.
    ASSERT_TRUE(full->EnableFirewall({{A("10.8.0.1")}, true}).has_value());
    EXPECT_NE(NftList("list table inet hushway")->find("192.168.0.0/16"), std::string::npos);
    // Teardown takes the kill switch down with the routes.
    ASSERT_TRUE(full->Teardown().has_value());
    EXPECT_FALSE(KillSwitchEnabled());
    EXPECT_FALSE(NftList("list table inet hushway").has_value());
    (void)(*dev)->Close();
  });
}

// A rebuild replaces the table in one transaction: listed all through a run of rebuilds, the
// table is always there.
TEST_F(RouterTest, ARebuildNeverLeavesAMomentWithoutTheTable) {
  InClient([&] {
    MarkGatewaySockets();
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto router = NewRouter();
    ASSERT_TRUE(router->Configure(**dev, FullTunnel(), {}, std::nullopt).has_value());
    ASSERT_TRUE(router->EnableFirewall({{A("10.8.0.1")}, true}).has_value());
    testing::TableSampler sampler(lab_->client());
    ASSERT_TRUE(sampler.AwaitSamples(1));
    // At least 40 rebuilds, and as many more as it takes the shell to list the table 20 times.
    for (int i = 0; i < 4000 && (i < 40 || sampler.Samples() < 20); ++i) {
      const engine::FilterPolicy policy{{A(i % 2 ? "10.8.0.1" : "10.8.0.53")}, i % 2 == 0};
      EXPECT_TRUE(router->EnableFirewall(policy).has_value());
    }
    const testing::TableSampler::Counts seen = sampler.Stop();
    EXPECT_GT(seen.samples, 10);
    EXPECT_EQ(seen.missing, 0) << "of " << seen.samples << " listings";
    ASSERT_TRUE(router->Teardown().has_value());
    (void)(*dev)->Close();
    net::SetSocketProtect(nullptr);
  });
}

// A session that ends late (a cancelled attempt, an old teardown) must never touch what a
// newer session put in place, and no call on an ended router may change the system again.
TEST_F(RouterTest, AnEndedRouterRefusesEveryCallAndLeavesTheNewerKillSwitch) {
  InClient([&] {
    MarkGatewaySockets();
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    const int index = IndexOf(**dev);
    auto older = NewRouter();
    auto newer = NewRouter();
    ASSERT_TRUE(older->Configure(**dev, FullTunnel(), {}, std::nullopt).has_value());
    ASSERT_TRUE(older->EnableFirewall({{}, false}).has_value());
    // The newer session takes the table over; the older one's end leaves it in force.
    engine::TunnelConfig next = FullTunnel();
    next.Address = A("10.8.0.6");
    ASSERT_TRUE(newer->Configure(**dev, next, {}, std::nullopt).has_value());
    ASSERT_TRUE(newer->EnableFirewall({{}, true}).has_value());
    ASSERT_TRUE(older->Teardown().has_value());
    EXPECT_TRUE(KillSwitchEnabled());
    EXPECT_TRUE(NftList("list table inet hushway").has_value());

    struct Call {
      const char* name;
      std::function<core::Status()> run;
    };
    const Call calls[] = {
        {"Configure", [&] { return older->Configure(**dev, FullTunnel(), {}, std::nullopt); }},
        {"SetDNS", [&] { return older->SetDNS({A("10.8.0.9")}); }},
        {"EnableFirewall", [&] { return older->EnableFirewall({{}, false}); }},
        {"RefreshServerRoute", [&] { return older->RefreshServerRoute(); }},
        {"SetServerRoute", [&] { return older->SetServerRoute(A("198.51.100.10")); }},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(c.run().has_value());
    }
    ASSERT_TRUE(older->Teardown().has_value());
    EXPECT_TRUE(KillSwitchEnabled()) << "an ended router lifted the newer kill switch";
    EXPECT_EQ(Read(resolv_), original_);

    ASSERT_TRUE(newer->Teardown().has_value());
    EXPECT_FALSE(KillSwitchEnabled());
    EXPECT_FALSE(NftList("list table inet hushway").has_value());
    EXPECT_EQ(Record(index).routes, Set{});
    (void)(*dev)->Close();
    net::SetSocketProtect(nullptr);
  });
}

TEST_F(RouterTest, ConfigureAgainReplacesAddressAndHostRoute) {
  InClient([&] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    const int index = IndexOf(**dev);
    auto router = NewRouter();
    ASSERT_TRUE(router->Configure(**dev, FullTunnel(), {}, A("198.51.100.10")).has_value());
    // A reconnect that brings a new tunnel address and another gateway address.
    engine::TunnelConfig again = FullTunnel();
    again.Address = A("10.8.0.6");
    ASSERT_TRUE(router->Configure(**dev, again, {}, A("198.51.100.20")).has_value());
    const KernelState s = Record(index);
    EXPECT_EQ(s.addresses, Set{"10.8.0.6/24"});
    // The extra parentheses keep the preprocessor from splitting the braced list into macro
    // arguments at its commas.
    EXPECT_EQ(s.routes, (Set{"0.0.0.0/1 dev Hushway", "128.0.0.0/1 dev Hushway", "::/1 dev Hushway",
                             "8000::/1 dev Hushway", "198.51.100.20/32 via 192.168.77.1 dev c0"}));
    ASSERT_TRUE(router->Teardown().has_value());
    const KernelState after = Record(index);
    EXPECT_EQ(after.routes, Set{});
    EXPECT_EQ(after.addresses, Set{});
    (void)(*dev)->Close();
  });
}

TEST_F(RouterTest, ConcurrentServerRouteChangesLeaveOneHostRoute) {
  InClient([&] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    const int index = IndexOf(**dev);
    auto router = NewRouter();
    ASSERT_TRUE(router->Configure(**dev, FullTunnel(), {}, A("198.51.100.10")).has_value());
    // Each thread switches to its own server and refreshes 40 times. The statuses are ignored;
    // what counts is the state both leave behind. If two operations interleaved, one could
    // overwrite the other's hostRoute_, and a route nobody remembers would stay.
    auto worker = [&](const char* server) {
      for (int i = 0; i < 40; ++i) {
        (void)router->SetServerRoute(A(server));
        (void)router->RefreshServerRoute();
      }
    };
    std::thread a(worker, "198.51.100.20"), b(worker, "198.51.100.30");
    a.join();
    b.join();
    int host_routes = 0;
    for (const auto& r : Record(index).routes) host_routes += r.rfind("198.51.100.", 0) == 0;
    // Either server may have won the last round, so the number of host routes is checked and not
    // the address.
    EXPECT_EQ(host_routes, 1);
    ASSERT_TRUE(router->Teardown().has_value());
    EXPECT_EQ(Record(index).routes, Set{});
    (void)(*dev)->Close();
  });
}

TEST_F(RouterTest, StartRemovesHostRoutesOfAnEndedRun) {
  InClient([&] {
    // Routes carrying our protocol number, as a killed run leaves its host route behind.
    Ip("route add 198.51.100.10/32 via 192.168.77.1 proto 72");
    Ip("-6 route add 2001:db8:100::53/128 via 2001:db8:77::1 proto 72");
    Ip("route add 198.51.100.11/32 via 192.168.77.1");  // not ours
    const fs::path none = resolv_.string() + ".absent";
    {
      // While a tunnel interface exists a session may own them: they stay.
      auto dev = newPlatformDevice("Hushway", 1400);
      ASSERT_TRUE(dev.has_value()) << dev.error().text();
      EXPECT_EQ(RecoverAfterCrash(none), std::vector<std::string>{});
      EXPECT_EQ(Record(0).routes, (Set{"198.51.100.10/32 via 192.168.77.1 dev c0",
                                       "2001:db8:100::53/128 via 2001:db8:77::1 dev c0"}));
      (void)(*dev)->Close();
    }
    const std::vector<std::string> removed = RecoverAfterCrash(none);
    EXPECT_EQ(Record(0).routes, Set{});
    // It says what it removed, one phrase each.
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].rfind("the route 198.51.100.10/32 via 192.168.77.1", 0), 0u) << removed[0];
    EXPECT_EQ(removed[1].rfind("the route 2001:db8:100::53/128 via 2001:db8:77::1", 0), 0u)
        << removed[1];
    Ip("route del 198.51.100.11/32");  // still there: not ours, left alone
  });
}

// A session at the descriptor limit (another part of the program used them all) is still
// changed and taken down whole: the router opens nothing for it.
TEST_F(RouterTest, AtTheDescriptorLimitTheSessionIsStillChangedAndTakenDown) {
  InClient([&] {
    MarkGatewaySockets();
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    const int index = IndexOf(**dev);
    auto router = NewRouter();
    ASSERT_TRUE(
        router->Configure(**dev, FullTunnel(), {A("10.8.0.1")}, A("198.51.100.10")).has_value());
    ASSERT_TRUE(router->EnableFirewall({{}, false}).has_value());
    {
      testing::DescriptorsExhausted limit;
      ASSERT_TRUE(limit.ok());
      ASSERT_LT(::dup(0), 0) << "a descriptor was still free";
      EXPECT_TRUE(router->RefreshServerRoute().has_value());
      // A rebuild of the filter set (a reattach with new resolvers, the LAN switched).
      EXPECT_TRUE(router->EnableFirewall({{}, true}).has_value());
      EXPECT_TRUE(router->Teardown().has_value());
    }
    const KernelState after = Record(index);
    EXPECT_EQ(after.routes, Set{});
    EXPECT_EQ(after.addresses, Set{});
    EXPECT_FALSE(NftList("list table inet hushway").has_value()) << "kill switch left in force";
    EXPECT_FALSE(KillSwitchEnabled());
    EXPECT_EQ(Read(resolv_), original_);
    (void)(*dev)->Close();
    net::SetSocketProtect(nullptr);
  });
}

}  // namespace
}  // namespace hushway::platform
