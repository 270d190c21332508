// Imperfect networks, as root in the namespace lab: a gateway name whose first address is
// black-holed, a resolver in the client's own local network under the kill switch, split
// tunnels whose ranges cover their own gateway, and a UDP path that starts to drop the
// client's datagrams in the middle of a session. Skipped when not root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "engine/engine.h"
#include "hushway/build_settings.h"
#include "tests/session/client_program.h"
#include "tests/session/echo_service.h"
#include "tests/session/lab.h"

#ifndef HUSHWAY_CATALOGUE_PROBE
#error "HUSHWAY_CATALOGUE_PROBE must name the catalogue probe program"
#endif

namespace hushway::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The state of one snapshot line of `hushway connect`; empty for any other line.
std::string StateOf(const std::string& line) {
  std::string state;
  if (auto j = core::json::Parse(line)) (void)core::json::Read(*j, "state", state);
  return state;
}

class NetnsPaths : public NetnsSessionTest {
 protected:
  NetnsPaths() : NetnsSessionTest("p") {}

  // `hushway connect gw.test` as "ann" in the client namespace with `options`, its password
  // written; the program's files stay in the lab's folder.
  std::unique_ptr<ClientProgram> ConnectProgram(const std::vector<std::string>& options) {
    const std::string home = lab_.gw.dir().string();
    std::vector<std::string> args = {HUSHWAY_BINARY, "connect", "gw.test", "--user", "ann",
                                     "--password-stdin"};
    args.insert(args.end(), options.begin(), options.end());
    auto program = std::make_unique<ClientProgram>(
        lab_.ns.client(), args,
        std::vector<std::string>{"HUSHWAY_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home,
                                 "HOME=" + home});
    program->Write("s3cret\n");
    return program;
  }

  std::string In(const std::string& ns, const std::string& cmd) { return lab_.InNs(ns, cmd); }
  std::string ClientEcho(int type) {
    std::string got;
    lab_.InClient([&] { got = Echo(type, "", 3000); });
    return got;
  }
  // Runs `fn` in the client namespace on a thread that sees `hosts` as /etc/hosts: a mount
  // namespace of its own with a file bound over /etc/hosts, which the threads it starts share
  // (this process's other threads and the machine keep theirs).
  void InClientWithHosts(const std::string& hosts, const std::function<void()>& fn) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / fmt::format("hushway-hosts-{}", ::getpid());
    std::ofstream(file) << hosts;
    lab_.InClient([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
      ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      ASSERT_EQ(::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
      fn();
    });
    std::filesystem::remove(file);
  }
};

// The name's first address (IPv6) is black-holed, the second (IPv4) is the gateway's. The
// session, the latency probe and the automatic choice all reach it by the second address, a
// fraction of a second after the first went unanswered; the session remembers the address
// that answered.
TEST_F(NetnsPaths, ANameWhoseFirstAddressIsDeadIsReachedByItsNextOne) {
  lab_.ns.SetClientHosts(
      "2001:db8:99::1 gw.test\n198.18.0.1 gw.test\n198.18.99.1 dead.test\n");
  // The program knocks with the built-in key; pushed resolvers would make it rewrite the
  // system's resolver file, which the lab shares with the machine.
  lab_.gw.options().key = build::kGatewayKey;
  lab_.gw.options().push.extra.clear();
  StartGateway();

  {
    ClientProgram probe(lab_.ns.client(), {HUSHWAY_CATALOGUE_PROBE, "probe", "gw.test"});
    const auto line = probe.ReadLine(10s);
    ASSERT_TRUE(line.has_value());
    auto j = core::json::Parse(*line);
    ASSERT_TRUE(j.has_value()) << *line;
    std::int64_t ms = -2;
    ASSERT_TRUE(core::json::Read(*j, "gw.test", ms).has_value()) << *line;
    EXPECT_GE(ms, 0) << "the probe found the gateway unreachable: " << *line;
    std::cout << "probe: " << *line << "\n";
  }
  {
    ClientProgram pick(lab_.ns.client(), {HUSHWAY_CATALOGUE_PROBE, "pick", "dead.test,gw.test"});
    const auto line = pick.ReadLine(10s);
    ASSERT_TRUE(line.has_value());
    auto j = core::json::Parse(*line);
    ASSERT_TRUE(j.has_value()) << *line;
    std::string picked;
    ASSERT_TRUE(core::json::Read(*j, "pick", picked).has_value()) << *line;
    EXPECT_EQ(picked, "gw.test") << *line;
    std::cout << "pick: " << *line << "\n";
  }

  const auto start = Clock::now();
  auto client = ConnectProgram({"--proto", "tcp", "--no-reconnect"});
  std::optional<engine::Snapshot> connected;
  std::string last;
  while (auto line = client->ReadLine(30s - (Clock::now() - start))) {
    last = *line;
    auto j = core::json::Parse(*line);
    if (!j) continue;
    std::string state, serverIp;
    (void)core::json::Read(*j, "state", state);
    (void)core::json::Read(*j, "serverIp", serverIp);
    if (state == "connected") {
      connected = engine::Snapshot{};
      connected->ServerIP = serverIp;
      break;
    }
    if (state == "error") break;
  }
  const auto took = Clock::now() - start;
  ASSERT_TRUE(connected.has_value()) << "after " << Ms(took) << " ms: " << last;
  EXPECT_LT(took, 5s) << Ms(took) << " ms to connect";
  EXPECT_EQ(connected->ServerIP, kLabGateway);
  std::cout << "connected by the second address in " << Ms(took) << " ms\n";
}

// SwitchServer finds the new gateway's address as a dial does, over both families: it takes
// the address that answers, not the name's first IPv4 one.
TEST_F(NetnsPaths, SwitchServerTakesTheAddressThatAnswersInEitherFamily) {
  struct Case {
    const char* name;
    const char* listen;
    const char* hosts;
    const char* serverIp;
  };
  const Case cases[] = {
      {"the first IPv4 address is black-holed", "198.18.0.1:443",
       "198.18.99.1 gw.test\n198.18.0.1 gw.test\n", "198.18.0.1"},
      {"the name has only an IPv6 address", "[2001:db8:18::1]:443", "2001:db8:18::1 gw.test\n",
       "2001:db8:18::1"},
  };
  StartGateway();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lab_.StopGateway();
    lab_.gw.options().listen = c.listen;
    ASSERT_TRUE(lab_.RestartGateway());
    ASSERT_TRUE(lab_.Connect().has_value());
    const std::size_t mark = lab_.log.All().size();
    core::Status switched;
    InClientWithHosts(c.hosts, [&] { switched = lab_.eng->SwitchServer("gw.test"); });
    ASSERT_TRUE(switched.has_value()) << switched.error().text();
    auto back = lab_.log.Reconnected(mark, 15s);
    ASSERT_TRUE(back.has_value()) << "no reconnect to the switched server";
    EXPECT_EQ(back->Endpoint, "gw.test");
    EXPECT_EQ(back->ServerIP, c.serverIp);
    EXPECT_EQ(ClientEcho(SOCK_DGRAM), "through");
    lab_.Disconnect();
  }
}

// The gateway pushes a resolver that lies in the client's own local network, where the LAN's
// router answers for it. With the kill switch and no local-network exception, not one query
// to it leaves on the physical link: they go through the tunnel and come out at the gateway.
TEST_F(NetnsPaths, QueriesToALocalRangeResolverGoThroughTheTunnel) {
  constexpr const char* kResolver = "192.168.77.53";
  lab_.gw.options().push.extra = {{"X-CSTP-DNS", kResolver}};
  StartGateway();
  const std::string g = lab_.ns.gateway();
  In(g, std::string("ip addr add ") + kResolver + "/32 dev g0");
  In(g, "nft add table inet dnswatch");
  In(g, "nft add chain inet dnswatch in '{ type filter hook prerouting priority -300; }'");
  for (const char* link : {"g0", "hwgw0"}) {
    In(g, fmt::format("nft add rule inet dnswatch in iifname {} ip daddr {} "
                      "meta l4proto '{{ tcp, udp }}' th dport 53 counter",
                      link, kResolver));
  }
  lab_.eng->SetPolicy(true, 30s, true);
  lab_.eng->SetAllowLAN(false);
  ASSERT_TRUE(lab_.Connect().has_value());
  ASSERT_EQ(lab_.eng->Snapshot().Firewall, "full");

  lab_.InClient([&] {
    const sockaddr_in to = V4(kResolver, 53);
    const char query[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02gw\x04test\x00\x00\x01\x00\x01";
    std::vector<int> open;
    for (int i = 0; i < 3; ++i) {
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::sendto(udp, query, sizeof query - 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      open.push_back(udp);
    }
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(tcp, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    open.push_back(tcp);
    std::this_thread::sleep_for(300ms);
    for (int fd : open) ::close(fd);
  });
  const auto counts = lab_.PacketCounts(In(g, "nft list chain inet dnswatch in"));
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], 0) << "queries left on the physical link";
  EXPECT_GE(counts[1], 4) << "queries did not come through the tunnel";
}

// A split tunnel whose pushed range holds the gateway's IPv4 address, and one whose gateway is
// IPv6 (all IPv6 goes into the tunnel): the session's own stream stays on the physical path
// and the session carries traffic.
TEST_F(NetnsPaths, ASplitSessionWhoseRoutesCoverItsGatewayCarriesTraffic) {
  struct Case {
    const char* name;
    const char* listen;
    std::vector<const char*> includes;
    const char* hostRoute;  // `ip route get` of the gateway names the physical link
  };
  const Case cases[] = {
      {"IPv4 gateway inside a pushed range", "198.18.0.1:443",
       {"203.0.113.0/255.255.255.0", "198.18.0.0/255.255.0.0"}, "ip route get 198.18.0.1"},
      {"IPv6 gateway", "[2001:db8:18::1]:443", {"203.0.113.0/255.255.255.0"},
       "ip -6 route get 2001:db8:18::1"},
  };
  StartGateway();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lab_.StopGateway();
    lab_.gw.options().listen = c.listen;
    lab_.gw.options().push.extra.clear();
    for (const char* range : c.includes) {
      lab_.gw.options().push.extra.push_back({"X-CSTP-Split-Include", range});
    }
    ASSERT_TRUE(lab_.RestartGateway());
    ASSERT_TRUE(lab_.Connect().has_value());
    EXPECT_NE(In(lab_.ns.client(), c.hostRoute).find(" dev c0 "), std::string::npos)
        << In(lab_.ns.client(), "ip route") << In(lab_.ns.client(), "ip -6 route");
    EXPECT_EQ(ClientEcho(SOCK_DGRAM), "through");
    EXPECT_EQ(ClientEcho(SOCK_STREAM), "through");
    EXPECT_EQ(lab_.eng->Snapshot().State, "connected");
    lab_.Disconnect();
  }
}

// A steady UDP flow through the tunnel on the QUIC path; then the path starts to drop the
// client's datagrams on their way to the gateway. The client goes back to the TLS stream (its
// rule: 8 s of silence while sending) and the flow's answers come back on it within 2 s. The
// flow is slow enough (16 packets a second) that the QUIC connection never runs out of
// congestion window before the silence is noticed.
TEST_F(NetnsPaths, AfterTheUdpPathDropsTheUplinkTrafficResumesOnTcpSoonAfterTheRevert) {
  lab_.OfferUdp();
  StartGateway();
  const std::size_t mark = lab_.log.All().size();
  ASSERT_TRUE(lab_.Connect("auto").has_value());
  ASSERT_TRUE(lab_.log.WaitFor([](const engine::Snapshot& s) { return s.Protocol == "UDP"; }, mark,
                               10000ms))
      << "the session did not move to QUIC";

  UdpFlow flow(lab_.ns.client(), V4(kEchoService, 7007), 4, 60ms);
  EXPECT_TRUE(flow.AnswerAfter(Clock::now(), 2s).has_value()) << "no answers on the QUIC path";

  const std::string g = lab_.ns.gateway();
  In(g, "nft add table inet udpblock");
  In(g, "nft add chain inet udpblock in '{ type filter hook prerouting priority -300; }'");
  In(g, "nft add rule inet udpblock in iifname g0 udp dport 443 drop");
  const std::size_t blocked = lab_.log.All().size();
  const auto reverted = lab_.log.WaitFor(
      [](const engine::Snapshot& s) { return s.Protocol == "TCP"; }, blocked, 20000ms);
  const auto revertedAt = Clock::now();
  ASSERT_TRUE(reverted.has_value()) << "the session never went back to the stream";
  const auto back = flow.AnswerAfter(revertedAt, 5s);
  ASSERT_TRUE(back.has_value()) << "no answer within 5 s of the revert";
  EXPECT_LT(*back - revertedAt, 2s) << Ms(*back - revertedAt) << " ms after the revert";
  std::cout << "answers back on the stream " << Ms(*back - revertedAt) << " ms after the revert\n";
}

// The client's link goes down for 3 s and comes back with its address and default routes, as
// a Wi-Fi reconnect or a DHCP renewal brings them. The kernel removed every route through the
// link, the host route to the gateway among them; the session puts it back and is
// "connected" with traffic through the tunnel within seconds, for a gateway of either family.
// The program runs its own network watcher, so it hears the link as it would on a laptop.
TEST_F(NetnsPaths, ALinkThatDropsAndReturnsBringsTheSessionBack) {
  struct Case {
    const char* name;
    const char* listen;
    const char* hosts;
    const char* hostRoute;  // `ip route get` of the gateway names the physical link
  };
  const Case cases[] = {
      {"IPv4 gateway", "198.18.0.1:443", "198.18.0.1 gw.test\n", "ip route get 198.18.0.1"},
      {"IPv6 gateway", "[2001:db8:18::1]:443", "2001:db8:18::1 gw.test\n",
       "ip -6 route get 2001:db8:18::1"},
  };
  lab_.gw.options().key = build::kGatewayKey;
  lab_.gw.options().push.extra.clear();
  StartGateway();
  const std::string c = lab_.ns.client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lab_.StopGateway();
    lab_.gw.options().listen = k.listen;
    ASSERT_TRUE(lab_.RestartGateway());
    lab_.ns.SetClientHosts(k.hosts);
    auto client = ConnectProgram({"--proto", "tcp", "--kill-switch"});
    std::string state;
    while (state != "connected" && state != "error") {
      const auto line = client->ReadLine(30s);
      ASSERT_TRUE(line.has_value()) << "no session; last state " << state;
      if (const std::string s = StateOf(*line); !s.empty()) state = s;
    }
    ASSERT_EQ(state, "connected");
    ASSERT_EQ(ClientEcho(SOCK_DGRAM), "through");

    In(c, "ip link set c0 down");
    std::this_thread::sleep_for(3s);
    In(c, "ip link set c0 up");
    In(c, "ip addr replace 2001:db8:77::2/64 dev c0 nodad");
    In(c, "ip route replace default via 192.168.77.1 metric 100");
    In(c, "ip -6 route replace default via 2001:db8:77::1 metric 100");
    const auto back = Clock::now();

    // Connected, with an answer through the tunnel; the program's lines tell the state.
    std::optional<Clock::duration> took;
    while (!took && Clock::now() - back < 20s) {
      while (auto line = client->ReadLine(0s)) {
        if (const std::string s = StateOf(*line); !s.empty()) state = s;
      }
      if (state == "connected" && ClientEcho(SOCK_DGRAM) == "through") took = Clock::now() - back;
      if (!took) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(took.has_value())
        << "no traffic 20 s after the link came back; state " << state << "\n"
        << In(c, "ip route") << In(c, "ip -6 route");
    EXPECT_LT(*took, 10s) << Ms(*took) << " ms";
    EXPECT_NE(In(c, k.hostRoute).find(" dev c0 "), std::string::npos)
        << In(c, "ip route") << In(c, "ip -6 route");
    std::cout << k.name << ": traffic through the tunnel " << Ms(*took)
              << " ms after the link came back\n";
  }
}

}  // namespace
}  // namespace hushway::testing
