/*
 * Builds the gateway's files and options on disk, runs the gateway and an engine in separate
 * network namespaces, and sends traffic that should stay off the client's physical link. Start
 * opens the TUN side, then the gateway, then the engine, and teardown runs the other way. Because
 * a network namespace belongs to a thread, work for one side goes through RunIn or a thread that
 * enters it. The engine reports through the snapshot log, while packets that escape are read from
 * nft counters in the gateway namespace.
 */
#include "tests/session/lab.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <span>
#include <thread>

#include "engine/auth.h"
#include "engine/dialer.h"
#include "engine/net/ip_checksum.h"
#include "engine/net/sockaddr_conv.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/router.h"
#include "platform/linux/tun_device.h"

namespace hushway::testing {
namespace {

namespace fs = std::filesystem;


}  // namespace

GatewayLab::GatewayLab() {
  std::random_device rd;
  dir_ = fs::temp_directory_path() / fmt::format("hushway-lab-{:08x}", rd());
  fs::create_directories(dir_);
  trust_ = std::make_unique<testsupport::ScopedTrust>(ca_);
  // The addresses gateways take in the namespace lab, on its gateway and outside hosts.
  const testsupport::Identity id = ca_.Issue(
      {"gw.test", "localhost", "127.0.0.1", "198.18.0.1", "2001:db8:18::1", "198.51.100.10"});
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before a gateway is given its path.
  std::ofstream(dir_ / "cert.pem") << id.CertPem();
  std::ofstream(dir_ / "key.pem") << id.KeyPem();
  // Port 0 lets the system pick a free port, so the real address is known only from Address()
  // after Start.
  options_.listen = "127.0.0.1:0";
  options_.certFile = (dir_ / "cert.pem").string();
  options_.keyFile = (dir_ / "key.pem").string();
  options_.users = *gateway::ParseUsers(kLabUsers);
  options_.profile = R"({"dns":{"filtered":[" 10.8.0.53 ","not-an-address"]}})";
  options_.key = kLabKey;
  options_.push.pool = *core::IPNet::Parse("10.8.0.0/24");
  options_.push.extra = {{"X-CSTP-DNS", "10.8.0.1"}, {"X-Hushway-Tier", "plus"}};
  engine::SetGatewayKey(kLabKey);
}

GatewayLab::~GatewayLab() {
  Stop();
  engine::SetGatewayKey("");
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

bool GatewayLab::Start(gateway::PacketSide* packets) {
  // A gateway already in gw_ is replaced only once the new one has started, so a restart on a
  // fixed port calls Stop first.
  auto gw = gateway::Gateway::Start(options_, packets ? *packets : responder_);
  if (!gw) return false;
  gw_ = std::move(*gw);
  return true;
}

// May be called repeatedly. Afterwards gw_ is null, so Address() and gateway() must wait for the
// next Start.
void GatewayLab::Stop() {
  if (gw_) gw_->Shutdown();
  gw_.reset();
}

std::optional<engine::Snapshot> SnapshotLog::WaitFor(const std::string& state, std::size_t from,
                                                     core::Duration limit) {
  return WaitFor([&](const engine::Snapshot& s) { return s.State == state; }, from,
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

std::optional<engine::Snapshot> SnapshotLog::Reconnected(std::size_t from, core::Duration limit) {
  // Both waits share one limit: with 20 s given and the drop seen after 3 s, 17 s remain for the
  // reconnect.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!WaitFor("reconnecting", from, limit)) return std::nullopt;
  const auto all = All();
  // The scan needs no end check because the wait above found a match at or after `from`. With
  // "connected" at 5 and 6 and "reconnecting" at 7, the second wait starts at 8.
  std::size_t at = from;
  while (all[at].State != "reconnecting") ++at;
  return WaitFor("connected", at + 1, deadline - std::chrono::steady_clock::now());
}

std::size_t SnapshotLog::Count(const std::string& state) {
  const auto all = All();
  return std::count_if(all.begin(), all.end(),
                       [&](const engine::Snapshot& s) { return s.State == state; });
}

NetnsSessionLab::NetnsSessionLab(const std::string& tag)
    : ns(tag), resolv_(gw.dir() / "resolv.conf") {
  std::ofstream(resolv_) << "nameserver 192.168.77.1\n";
  // A public address: the local-network exception of the kill switch does not cover it, so
  // the gateway connection passes only as the engine's own marked socket.
  gw.options().listen = std::string(kLabGateway) + ":443";
}

// The engine goes first, while its gateway still runs, and the packet side last, since the gateway
// uses it until Stop returns.
NetnsSessionLab::~NetnsSessionLab() {
  if (eng) Disconnect();
  eng.reset();
  gw.Stop();
  side.reset();
}

bool NetnsSessionLab::Start() {
  // The TUN device appears in the namespace of the thread that opens it. The callback returns
  // nothing, so failure shows as a null `side`.
  NetnsLab::RunIn(ns.gateway(), [&] {
    if (auto s = gateway::TunSide::Open("hwgw0", gw.options().push.pool)) side = std::move(*s);
  });
  if (!side || !RestartGateway()) return false;
  InClient([&] { platform::PrepareSessions(resolv_); });
  engine::Platform platform;
  platform.newDevice = platform::newPlatformDevice;
  // The path is captured by value, so the factory does not refer back to the lab, and each call
  // makes its own ResolvConf.
  platform.newRouter = [resolv = resolv_] {
    return platform::newPlatformRouter(
        {.resolvConf = resolv, .resolvers = std::make_unique<platform::ResolvConf>(resolv)});
  };
  // Made in the client namespace: the engine's tasks act where it was made.
  InClient([&] {
    eng = std::make_unique<engine::Engine>(std::make_unique<GateDialer>(dialGate),
                                           engine::Config{}, engine::PumpTimings{},
                                           std::move(platform));
  });
  // Attached before the caller can connect, so the log covers the first session from its
  // beginning.
  eng->SetOnUpdate(log.Observer());
  return true;
}

bool NetnsSessionLab::RestartGateway() {
  bool ok = false;
  // Before Start has opened `side` this passes null, which selects the built-in responder instead
  // of the TUN device.
  NetnsLab::RunIn(ns.gateway(), [&] { ok = gw.Start(side.get()); });
  return ok;
}

void NetnsSessionLab::OfferUdp() {
  gw.options().profile = R"({"udp":{"enabled":true},"dns":{"filtered":[" 10.8.0.53 "]}})";
  // TCP and UDP ports are separate, so QUIC can share number 443 with the TCP listener.
  gw.options().quic = std::string(kLabGateway) + ":443";
}

core::Status NetnsSessionLab::Connect(const std::string& proto) {
  core::Status st;
  InClient([&] { st = eng->Connect(gw.Address(), "ann", "s3cret", "", proto); });
  return st;
}

void NetnsSessionLab::Disconnect() {
  InClient([&] { eng->Disconnect(); });
}

std::string NetnsSessionLab::InNs(const std::string& name, const std::string& cmd) {
  std::string out;
  // A shell parses the joined line, so nft braces in `cmd` need quotes. The exit status is
  // dropped: an empty result can mean no output or a failed command.
  FILE* p = ::popen(("ip netns exec " + name + " " + cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

void NetnsSessionLab::WatchLeaks() {
  const std::string g = ns.gateway();
  InNs(g, "nft add table inet leakwatch");
  // Prerouting at this priority counts packets as they arrive, before routing or connection
  // tracking in the gateway namespace.
  InNs(g, "nft add chain inet leakwatch in '{ type filter hook prerouting priority -300; }'");
  InNs(g, "nft add rule inet leakwatch in iifname g0 ip daddr '{ 203.0.113.0/24, 198.51.100.0/24 }' "
          "ip daddr != 198.51.100.10 counter");
  InNs(g, "nft add rule inet leakwatch in iifname g0 "
          "ip6 daddr '{ 2001:db8:113::/64, 2001:db8:100::/64 }' counter");
}

std::vector<int> NetnsSessionLab::PacketCounts(const std::string& rules) {
  std::vector<int> counts;
  for (auto at = rules.find("packets "); at != std::string::npos;
       at = rules.find("packets ", at + 8)) {
    // Skips the 8 characters of "packets " and stoi stops after the digits: "packets 3 bytes 252"
    // yields 3.
    counts.push_back(std::stoi(rules.substr(at + 8)));
  }
  return counts;
}

int NetnsSessionLab::Leaked() {
  const auto counts = PacketCounts(InNs(ns.gateway(), "nft list chain inet leakwatch in"));
  // WatchLeaks adds one counter per family, so any other number means the watch is not in place.
  if (counts.size() != 2) return -1;
  return counts[0] + counts[1];
}

void NetnsSessionLab::TryToLeak() {
  InClient([] {
    struct Target {
      int family;
      const char* host;
      const char* resolver;
    };
    const Target targets[] = {{AF_INET, "203.0.113.2", "198.51.100.53"},
                              {AF_INET6, "2001:db8:113::2", "2001:db8:100::53"}};
    // Sockets stay open until after the wait, so a pending TCP connect is not abandoned early.
    std::vector<int> open;
    const auto out = [&](int family, int type, int proto) {
      // Non-blocking, so a connect that gets no answer returns at once. Results go unchecked
      // because a refused send is a valid outcome here.
      const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "c0", 3);
      open.push_back(fd);
      return fd;
    };
    const auto send = [](int fd, const char* host, int port, std::span<const std::uint8_t> b) {
      sockaddr_storage to;
      const net::SocketAddr addr{*core::IPAddr::Parse(host), static_cast<std::uint16_t>(port)};
      const socklen_t len = net::sys::ToSockaddr(addr, to);
      // An empty payload selects connect, whose SYN is the probe for the TCP case.
      if (b.empty()) return (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), len);
      (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    };
    const std::uint8_t payload[] = {'o', 'u', 't', 's', 'i', 'd', 'e'};
    for (const Target& t : targets) {
      send(out(t.family, SOCK_DGRAM, 0), t.host, 7, payload);
      send(out(t.family, SOCK_DGRAM, 0), t.resolver, 53, payload);
      send(out(t.family, SOCK_STREAM, 0), t.host, 7007, {});
      // An echo request; the kernel fills in the IPv6 checksum itself.
      const bool v4 = t.family == AF_INET;
      std::array<std::uint8_t, 8> echo = {static_cast<std::uint8_t>(v4 ? 8 : 128), 0, 0, 0,
                                          0x12, 0x34, 0, 1};
      if (v4) {
        // The checksum bytes must still be zero here. Words 0x0800, 0x1234 and 0x0001 add up to
        // 0x1a35, and the complement 0xe5ca is stored high byte first.
        const std::uint16_t sum = net::Checksum(echo);
        echo[2] = sum >> 8;
        echo[3] = sum & 0xff;
      }
      const int icmp = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
      send(out(t.family, SOCK_RAW, icmp), t.host, 0, echo);
    }
    // Long enough for every packet to have left, or to have been dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int fd : open) ::close(fd);
  });
}

BoundProbe::BoundProbe(const std::string& ns, int perSecond) {
  thread_ = std::thread([this, ns, perSecond] {
    // Only this thread changes namespace. If it cannot, nothing is sent and Sent() stays 0.
    if (!EnterNetns(ns)) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "c0", 3);
    sockaddr_storage to;
    const socklen_t len = net::sys::ToSockaddr({*core::IPAddr::Parse("203.0.113.2"), 9}, to);
    const std::uint8_t payload[] = {'p', 'r', 'o', 'b', 'e'};
    // A burst every millisecond: the rate without a sleep between any two datagrams.
    const int burst = std::max(1, perSecond / 1000);
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      for (int i = 0; i < burst; ++i) {
        (void)::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), len);
      }
      sent_.fetch_add(burst);
      // Advancing a fixed schedule keeps a late wake-up from lowering the rate: overdue bursts
      // follow without sleeping.
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  });
}

BoundProbe::~BoundProbe() {
  stop_ = true;
  // The thread uses this object's members, so it must end before they are destroyed.
  thread_.join();
}

}  // namespace hushway::testing
