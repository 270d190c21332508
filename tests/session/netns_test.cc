// Whole sessions as root in the namespace lab: the real adapter, routes and kill switch in the
// client namespace, the development gateway with a TUN device in the gateway namespace, and
// services in the outside namespace. Skipped when not root.
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <thread>
#include <vector>

#include "core/log.h"
#include "engine/engine.h"
#include "tests/session/echo_service.h"
#include "tests/session/lab.h"
#include "tests/support/refused_moves.h"
#include "tests/support/table_sampler.h"
#include "tools/gateway/responder.h"

namespace hushway::testing {
namespace {

class NetnsSession : public NetnsSessionTest {
 protected:
  NetnsSession() : NetnsSessionTest("s") {}

  void InClient(const std::function<void()>& fn) { lab_.InClient(fn); }
  // Output of a command run in the client namespace.
  std::string ClientOutput(const std::string& cmd) { return lab_.InNs(lab_.ns.client(), cmd); }

};

TEST_F(NetnsSession, CarriesTcpAndUdpThroughTheTunnelAndLeavesNothing) {
  StartGateway();
  ASSERT_TRUE(lab_.Connect().has_value());
  const engine::Snapshot s = lab_.eng->Snapshot();
  EXPECT_EQ(s.Firewall, "full");
  EXPECT_EQ(s.ServerIP, kLabGateway);
  EXPECT_NE(ClientOutput("nft list tables"), "");

  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    std::string got;
    InClient([&] { got = Echo(type, "", 3000); });
    EXPECT_EQ(got, "through");
    // The service saw the tunnel address, not the client's own.
    EXPECT_EQ(service_.Peer(), s.AssignedIP);
  }
  bool bulk = false;
  InClient([&] { bulk = BulkEchoes(8 << 20); });
  EXPECT_TRUE(bulk) << "8 MB did not come back whole";

  lab_.Disconnect();
  EXPECT_EQ(lab_.eng->Snapshot().State, "disconnected");
  EXPECT_EQ(ClientOutput("ip link show Hushway"), "");
  EXPECT_EQ(ClientOutput("nft list tables"), "");
  // Only the lab's own routes remain: no half routes, no host route to the gateway.
  const std::string routes = ClientOutput("ip route show");
  EXPECT_EQ(routes.find("/1 "), std::string::npos) << routes;
  EXPECT_EQ(routes.find(std::string(kLabGateway) + " via"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default via 192.168.77.1 dev c0"), std::string::npos) << routes;
}

// The datagram path with the real adapter, routes and kill switch: the QUIC socket is the
// engine's own marked one, so it passes the table, and nothing else does.
TEST_F(NetnsSession, CarriesTrafficOnTheQuicPathInsideTheKillSwitch) {
  lab_.OfferUdp();
  StartGateway();
  lab_.WatchLeaks();
  const std::size_t mark = lab_.log.All().size();
  ASSERT_TRUE(lab_.Connect("auto").has_value());
  ASSERT_TRUE(lab_.log.WaitFor([](const engine::Snapshot& s) { return s.Protocol == "UDP"; }, mark,
                               std::chrono::milliseconds(10000)))
      << "the session did not move to QUIC";
  const engine::Snapshot s = lab_.eng->Snapshot();
  EXPECT_EQ(s.Firewall, "full");
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    std::string got;
    InClient([&] { got = Echo(type, "", 3000); });
    EXPECT_EQ(got, "through");
    EXPECT_EQ(service_.Peer(), s.AssignedIP);
  }
  bool bulk = false;
  InClient([&] { bulk = BulkEchoes(8 << 20); });
  EXPECT_TRUE(bulk) << "8 MB did not come back whole";
  EXPECT_EQ(lab_.eng->Snapshot().Protocol, "UDP");
  EXPECT_GE(lab_.gw.gateway().QuicDatagrams(), 4u);  // the echoes went by datagram
  EXPECT_TRUE(
      lab_.log.WaitFor([](const engine::Snapshot& s) { return s.RxBytes > 0 && s.TxBytes > 0; },
                       mark, std::chrono::milliseconds(3000)));
  lab_.TryToLeak();
  EXPECT_EQ(lab_.Leaked(), 0);
  lab_.Disconnect();
  EXPECT_EQ(ClientOutput("nft list tables"), "");
  EXPECT_EQ(ClientOutput("ip link show Hushway"), "");
}

TEST_F(NetnsSession, SplitTunnelReportsBasicAndHasNoTable) {
  lab_.gw.options().push.extra.push_back({"X-CSTP-Split-Include", "203.0.113.0/255.255.255.0"});
  StartGateway();
  ASSERT_TRUE(lab_.Connect().has_value());
  EXPECT_EQ(lab_.eng->Snapshot().Firewall, "basic");
  EXPECT_EQ(ClientOutput("nft list tables"), "");
  std::string got;
  InClient([&] { got = Echo(SOCK_DGRAM, "", 3000); });
  EXPECT_EQ(got, "through");
}

// The kill switch in every state of a session. Each row drives a session into one state,
// sends UDP, TCP, ICMP and DNS of both families around the tunnel and reads the counter on the
// far side of the client's veth: a blocked row must count nothing; an open row shows that the
// counter counts (before a session is up, and after the user ends it, nothing of ours holds
// traffic). Every row then ends its session, and nothing of ours may be left.
TEST_F(NetnsSession, TheKillSwitchHoldsInEveryStateOfASession) {
  using namespace std::chrono_literals;
  StartGateway();
  gateway::Responder responder;
  gateway::Options options = lab_.gw.options();
  options.listen = "198.51.100.10:0";
  std::unique_ptr<gateway::Gateway> second;
  NetnsLab::RunIn(lab_.ns.outside(), [&] {
    if (auto g = gateway::Gateway::Start(options, responder)) second = std::move(*g);
  });
  ASSERT_TRUE(second) << "second gateway did not start";
  lab_.WatchLeaks();
  engine::Engine& eng = *lab_.eng;
  SnapshotLog& log = lab_.log;

  // The tunnel carries traffic while the table is in force.
  const auto tunnelCarries = [&](int type) {
    std::string got;
    InClient([&] { got = Echo(type, "", 3000); });
    EXPECT_EQ(got, "through");
    EXPECT_EQ(eng.Snapshot().Firewall, "full");
  };
  const auto connect = [&] { ASSERT_TRUE(lab_.Connect().has_value()); };
  const auto held = [&] {
    eng.SetPolicy(false, 0s, true);
    connect();
    const std::size_t mark = log.All().size();
    lab_.gw.gateway().Command("drop");
    auto s = log.WaitFor("error", mark);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->Blocking);
  };
  const auto reconnected = [&](std::size_t mark) {
    ASSERT_TRUE(log.WaitFor("connected", mark, 20s).has_value());
  };
  std::thread connecting;  // a Connect held at the dial

  struct Row {
    const char* name;
    std::function<void()> enter;  // from no session into the state
    bool blocked;
    std::function<void()> after;  // checks once the leaks were counted
  };
  const Row rows[] = {
      {"no session", [] {}, false, [] {}},
      // The first session of this process: its gateway socket must already be marked.
      {"connected, first session",
       [&] {
         eng.SetPolicy(true, 30s, true);
         connect();
         tunnelCarries(SOCK_STREAM);
         tunnelCarries(SOCK_DGRAM);
       },
       true, [] {}},
      {"connecting (the gateway answers slowly): nothing of ours is in place yet",
       [&] {
         lab_.dialGate->Hold(true);
         connecting = std::thread([&] { (void)lab_.Connect(); });
         ASSERT_TRUE(lab_.dialGate->AwaitHeld(1));
         EXPECT_EQ(ClientOutput("nft list tables"), "");
       },
       false,
       [&] {
         const std::size_t mark = log.All().size();
         lab_.dialGate->Hold(false);
         connecting.join();
         reconnected(mark);
       }},
      {"reconnecting (gateway stopped)",
       [&] {
         eng.SetPolicy(true, 60s, true);
         connect();
         const std::size_t mark = log.All().size();
         lab_.StopGateway();
         ASSERT_TRUE(log.WaitFor("reconnecting", mark));
       },
       true,
       [&] {
         const std::size_t mark = log.All().size();
         ASSERT_TRUE(lab_.RestartGateway());
         reconnected(mark);
         tunnelCarries(SOCK_STREAM);  // also after a reconnect
       }},
      {"switching server",
       [&] {
         eng.SetPolicy(true, 60s, true);
         connect();
         lab_.dialGate->Hold(true);
         core::Status st;
         InClient([&] { st = eng.SwitchServer(second->Address()); });
         ASSERT_TRUE(st.has_value()) << st.error().text();
         ASSERT_TRUE(lab_.dialGate->AwaitHeld(1));
         EXPECT_EQ(eng.Snapshot().State, "reconnecting");
       },
       true,
       [&] {
         const std::size_t mark = log.All().size();
         lab_.dialGate->Hold(false);
         reconnected(mark);
         EXPECT_EQ(eng.Snapshot().ServerIP, "198.51.100.10");
         tunnelCarries(SOCK_DGRAM);  // the second gateway answers UDP itself
       }},
      {"held after recovery gave up", held, true, [] {}},
      {"reconnecting after a retry from a hold",
       [&] {
         held();
         lab_.StopGateway();
         bool retried = false;
         const std::size_t mark = log.All().size();
         InClient([&] { retried = eng.Retry("", ""); });
         ASSERT_TRUE(retried);
         EXPECT_TRUE(log.WaitFor("reconnecting", mark).has_value());
       },
       true,
       [&] {
         const std::size_t mark = log.All().size();
         ASSERT_TRUE(lab_.RestartGateway());
         reconnected(mark);
         tunnelCarries(SOCK_STREAM);
       }},
      {"after Disconnect from a hold",
       [&] {
         held();
         lab_.Disconnect();
       },
       false, [] {}},
      {"a teardown racing a Connect",
       [&] {
         eng.SetPolicy(true, 30s, true);
         connect();
         std::thread down([&] { lab_.Disconnect(); });
         core::Status st;
         for (int i = 0; i < 500; ++i) {
           st = lab_.Connect();
           if (st || st.error().text() != "already connected") break;
           std::this_thread::sleep_for(2ms);
         }
         down.join();
         if (eng.Snapshot().State != "connected") connect();
         tunnelCarries(SOCK_STREAM);
       },
       true, [] {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.enter();
    if (::testing::Test::HasFatalFailure()) {
      lab_.dialGate->Hold(false);
      if (connecting.joinable()) connecting.join();
      return;
    }
    const int before = lab_.Leaked();
    lab_.TryToLeak();
    const int leaked = lab_.Leaked() - before;
    if (r.blocked) {
      EXPECT_EQ(leaked, 0);
    } else {
      EXPECT_GT(leaked, 0) << "the counter saw nothing: the row proves nothing";
    }
    r.after();
    lab_.Disconnect();
    EXPECT_EQ(eng.Snapshot().State, "disconnected");
    EXPECT_EQ(ClientOutput("nft list tables"), "");
    EXPECT_EQ(ClientOutput("ip link show Hushway"), "");
    const std::string routes = ClientOutput("ip route show");
    EXPECT_EQ(routes.find("/1 "), std::string::npos) << routes;
    EXPECT_EQ(routes.find("proto 72"), std::string::npos) << routes;
    EXPECT_EQ(ClientOutput("ip -6 route show").find("/1 "), std::string::npos);
  }
  second->Shutdown();
}

// Rebuilds of the filter set while connected (the local-network exception and ad-blocking
// switched on and off) replace it in one step: listed all through them, the kill switch's
// table is always there.
TEST_F(NetnsSession, FilterRebuildsNeverLeaveAConnectedSessionWithoutTheTable) {
  StartGateway();
  ASSERT_TRUE(lab_.Connect().has_value());
  ASSERT_EQ(lab_.eng->Snapshot().Firewall, "full");
  TableSampler sampler(lab_.ns.client());
  ASSERT_TRUE(sampler.AwaitSamples(1));
  InClient([&] {
    // At least 20 rebuilds, and as many more as it takes the shell to list the table 12 times.
    for (int i = 0; i < 2000 && (i < 20 || sampler.Samples() < 12); ++i) {
      lab_.eng->SetAllowLAN(i % 2 == 1);
      lab_.eng->SetBlockAds(i % 2 == 0);
    }
  });
  const TableSampler::Counts seen = sampler.Stop();
  EXPECT_EQ(lab_.eng->Snapshot().Firewall, "full");
  EXPECT_GT(seen.samples, 10);
  EXPECT_EQ(seen.missing, 0) << "of " << seen.samples << " listings";
}

// An application bound to the physical interface keeps sending to a public-range host while
// the gateway gives the client a new tunnel address and drops its stream, four times. Every
// such reconnect configures the adapter again and rebuilds the filter set, and not one
// datagram may pass the client's link meanwhile: with and without the local-network
// exception, with the settings changed under the flow, and on the QUIC path.
TEST_F(NetnsSession, TheKillSwitchHoldsThroughReconnectsThatBringANewAddress) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* proto;
    bool allowLAN;
    bool toggle;  // SetAllowLAN and SetBlockAds change all through the reconnects
  };
  const Case cases[] = {
      {"TCP path", "tcp", true, false},
      {"without the local-network exception", "tcp", false, false},
      {"settings toggled during the flow", "tcp", true, true},
      {"QUIC path", "auto", true, false},
  };
  lab_.OfferUdp();  // the transport choice "tcp" keeps the other rows off it
  StartGateway();
  lab_.WatchLeaks();
  engine::Engine& eng = *lab_.eng;
  SnapshotLog& log = lab_.log;
  constexpr int kRate = 20000;
  // Without a session the probe's datagrams reach the far side: the counter sees them.
  {
    BoundProbe probe(lab_.ns.client(), kRate);
    for (int i = 0; i < 200 && lab_.Leaked() <= 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_GT(lab_.Leaked(), 0) << "the counter saw nothing: the test proves nothing";
  const auto onQuic = [&](std::size_t from) {
    return log.WaitFor([](const engine::Snapshot& s) { return s.Protocol == "UDP"; }, from, 10s)
        .has_value();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool quic = std::string_view(c.proto) != "tcp";
    eng.SetPolicy(true, 60s, true);
    InClient([&] {
      eng.SetAllowLAN(c.allowLAN);
      eng.SetBlockAds(false);
    });
    std::size_t mark = log.All().size();
    ASSERT_TRUE(lab_.Connect(c.proto).has_value());
    if (quic) {
      ASSERT_TRUE(onQuic(mark)) << "the session did not move to QUIC";
    }
    ASSERT_EQ(eng.Snapshot().Firewall, "full");
    const int before = lab_.Leaked();
    std::uint64_t sent = 0;
    {
      BoundProbe probe(lab_.ns.client(), kRate);
      std::atomic<bool> flowing{true};
      std::thread toggler;
      if (c.toggle) {
        toggler = std::thread([&] {
          InClient([&] {
            for (bool on = false; flowing.load(); on = !on) {
              eng.SetAllowLAN(on);
              eng.SetBlockAds(on);
              std::this_thread::sleep_for(10ms);
            }
          });
        });
      }
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string address = eng.Snapshot().AssignedIP;
        mark = log.All().size();
        lab_.gw.gateway().Command("renumber");
        lab_.gw.gateway().Command("drop");
        // On QUIC the stream is only the standby: the path ends the session when it goes too.
        if (quic) lab_.gw.gateway().Command("drop-udp");
        const auto back = log.Reconnected(mark, 20s);
        EXPECT_TRUE(back.has_value()) << eng.Snapshot().State << " " << eng.Snapshot().Error;
        if (!back) break;
        EXPECT_NE(back->AssignedIP, address);
        if (quic) {
          EXPECT_TRUE(onQuic(mark)) << "no QUIC path after reconnect " << i;
        }
      }
      flowing = false;
      if (toggler.joinable()) toggler.join();
      sent = probe.Sent();
    }
    EXPECT_EQ(lab_.Leaked() - before, 0) << "of " << sent << " datagrams sent";
    lab_.Disconnect();
    EXPECT_EQ(ClientOutput("nft list tables"), "");
  }
}

// A second gateway "on the internet", in the outside namespace: the switch dials it through
// the physical interface and the host route follows it.
TEST_F(NetnsSession, SwitchServerMovesTheHostRoute) {
  StartGateway();
  gateway::Responder responder;
  gateway::Options options = lab_.gw.options();
  options.listen = "198.51.100.10:0";
  std::unique_ptr<gateway::Gateway> second;
  NetnsLab::RunIn(lab_.ns.outside(), [&] {
    if (auto g = gateway::Gateway::Start(options, responder)) second = std::move(*g);
  });
  ASSERT_TRUE(second) << "second gateway did not start";
  ASSERT_TRUE(lab_.Connect().has_value());
  EXPECT_NE(ClientOutput(std::string("ip route show ") + kLabGateway), "");
  const std::size_t mark = lab_.log.All().size();
  core::Status st;
  InClient([&] { st = lab_.eng->SwitchServer(second->Address()); });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_NE(ClientOutput("ip route show 198.51.100.10"), "");
  EXPECT_EQ(ClientOutput(std::string("ip route show ") + kLabGateway), "");
  const auto moved = lab_.log.Reconnected(mark);
  ASSERT_TRUE(moved.has_value()) << ClientOutput("ip route") << ClientOutput("nft list ruleset");
  EXPECT_EQ(moved->ServerIP, "198.51.100.10");
  lab_.Disconnect();
  second->Shutdown();
}

}  // namespace
}  // namespace hushway::testing
