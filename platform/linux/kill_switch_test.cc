// The kill switch against real packets in the namespace lab, and the removal of a table left
// by a killed process.
#include "platform/linux/kill_switch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/net/protect.h"
#include "engine/net/tcp_conn.h"
#include "platform/linux/nftables.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/resolved.h"
#include "platform/linux/router.h"
#include "platform/linux/tun_device.h"
#include "tests/support/fake_resolved.h"
#include "tests/support/netns.h"
#include "tests/support/private_bus.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;
using testing::NetnsLab;

// How long a probe waits for an answer before it counts as dropped.
constexpr int kProbeMs = 500;

// The parse result is dereferenced without a check, so only literals known to be valid addresses
// may be passed.
core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

// Fills a sockaddr for a literal address of either family (IPv4 as such, not mapped).
socklen_t Sockaddr(const char* addr, int port, sockaddr_storage& ss) {
  // Zeroing first leaves the fields not set below, such as the IPv6 scope id, at 0.
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  // inet_pton returns 1 only for a valid dotted IPv4 literal, so "2001:db8:113::2" falls through
  // to the IPv6 branch.
  if (::inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_pton(AF_INET6, addr, &v6->sin6_addr);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  return sizeof(sockaddr_in6);
}

// The socket is non-blocking so that a probe's wait is bounded by poll and not by the connect or
// receive call. A null `dev` leaves the choice of interface to the routes.
int Socket(int family, int type, const char* dev) {
  const int s = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s >= 0 && dev) ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, std::strlen(dev) + 1);
  return s;
}

// True only if the wanted event arrives within `ms`; on a timeout poll returns 0. An error or
// hang-up counts as no, so a refused TCP connect, which poll reports as writable together with
// POLLERR, does not pass.
bool Readable(int s, int ms, short events = POLLIN) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, ms) == 1 && !(p.revents & (POLLERR | POLLHUP));
}

// A datagram to addr:port answered within kProbeMs. `dev` pins the socket to an interface,
// the way traffic that avoids the tunnel leaves.
bool UdpAnswered(const char* addr, int port, const char* dev) {
  sockaddr_storage ss;
  const socklen_t len = Sockaddr(addr, port, ss);
  const int s = Socket(ss.ss_family, SOCK_DGRAM, dev);
  bool ok = false;
  // A send that is refused at once returns -1 and skips the wait, so only a silent drop costs the
  // full kProbeMs.
  if (::sendto(s, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len) == 5 &&
      Readable(s, kProbeMs)) {
    char buf[16];
    // The echo servers return the payload unchanged, so a real answer has the same 5 bytes as the
    // probe.
    ok = ::recv(s, buf, sizeof buf, 0) == 5;
  }
  ::close(s);
  return ok;
}

// A non-blocking connect normally returns -1 with EINPROGRESS. Writability then marks the end of
// the attempt, and SO_ERROR tells whether it succeeded. No data is exchanged, which suits a server
// that closes right after accepting.
bool TcpConnects(const char* addr, int port, const char* dev) {
  sockaddr_storage ss;
  const socklen_t len = Sockaddr(addr, port, ss);
  const int s = Socket(ss.ss_family, SOCK_STREAM, dev);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) {
    int err = -1;
    socklen_t el = sizeof err;
    ok = Readable(s, kProbeMs, POLLOUT) && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) == 0 &&
         err == 0;
  }
  ::close(s);
  return ok;
}

// Echo servers in one namespace: UDP sockets answer each datagram, TCP sockets accept and
// close. They run on a thread of their own until the object goes.
class Servers {
 public:
  // One socket to serve. A `dev` other than null binds it to that interface.
  struct Spec {
    int type;
    const char* addr;
    int port;
    const char* dev = nullptr;
  };
  // The namespace is entered on the new thread, not on the caller's. The constructor then blocks
  // until each socket is bound and listening or one of them has failed, so once ok() is true a
  // probe cannot arrive before its server.
  Servers(const std::string& ns, std::vector<Spec> specs) {
    // Created before the thread starts, because Serve polls it. The destructor's write makes it
    // readable, which wakes a poll that has no timeout.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns, specs, &ready] {
      if (!testing::EnterNetns(ns)) return ready.set_value(false);
      std::vector<std::pair<int, int>> socks;  // fd, type
      for (const Spec& s : specs) {
        sockaddr_storage ss;
        const socklen_t len = Sockaddr(s.addr, s.port, ss);
        const int fd = Socket(ss.ss_family, s.type, s.dev);
        const int zero = 0, one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // One address that cannot be bound fails the whole object: ok() is false and the thread
        // ends without serving. The thread stays joinable, so the destructor works the same way in
        // both cases.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
          return ready.set_value(false);
        }
        if (s.type == SOCK_STREAM) ::listen(fd, 16);
        socks.emplace_back(fd, s.type);
      }
      ready.set_value(true);
      Serve(socks);
      for (auto& [fd, type] : socks) ::close(fd);
    });
    ok_ = started.get();
  }
  // The write ends Serve, and the join waits until the thread has closed its sockets. stop_ is
  // closed last because the thread polls it until then.
  ~Servers() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }
  bool ok() const { return ok_; }

 private:
  // Runs until stop_ is readable. The stop descriptor is added last, so index i means the same
  // socket in `fds` and `socks`, and fds.back() is the stop signal.
  void Serve(const std::vector<std::pair<int, int>>& socks) {
    std::vector<pollfd> fds;
    for (auto& [fd, type] : socks) fds.push_back({fd, POLLIN, 0});
    fds.push_back({stop_, POLLIN, 0});
    // The stop check comes before the sockets are served, so datagrams that arrive together with
    // the stop stay unanswered.
    while (::poll(fds.data(), fds.size(), -1) > 0 && fds.back().revents == 0) {
      for (std::size_t i = 0; i < socks.size(); ++i) {
        if (!fds[i].revents) continue;
        if (socks[i].second == SOCK_STREAM) {
          // Accepting and closing is enough, as TcpConnects looks only at the handshake.
          const int c = ::accept(socks[i].first, nullptr, nullptr);
          if (c >= 0) ::close(c);
          continue;
        }
        char buf[512];
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        const ssize_t n =
            ::recvfrom(socks[i].first, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // An empty datagram or a failed receive gets no answer.
        if (n > 0) ::sendto(socks[i].first, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }

  int stop_;
  std::thread thread_;
  bool ok_ = false;
};

// Collects the IPv4 destinations of packets that come out of the tunnel device.
class TunnelWatch {
 public:
  // The thread starts in the constructor body, by which time the mutex and the set it uses exist,
  // although thread_ is declared after them.
  explicit TunnelWatch(engine::Device& dev) : dev_(dev) {
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(65535);
      while (auto n = dev_.Read(buf)) {
        // An IPv4 header has at least 20 bytes, and the version is the upper half of its first
        // byte: 0x45 >> 4 is 4. An IPv6 packet starts with 0x6 and is skipped.
        if (*n < 20 || buf[0] >> 4 != 4) continue;
        std::lock_guard lock(mu_);
        // Bytes 16 to 19 of an IPv4 header hold the destination address.
        seen_.insert(core::IPAddr::V4({buf[16], buf[17], buf[18], buf[19]}).ToString());
      }
    });
  }
  ~TunnelWatch() {
    (void)dev_.Close();  // ends the reader, also when a failed check left the device open
    thread_.join();
  }

  // Looks every 10 ms for up to kProbeMs, since the reader thread may record a packet only after
  // the probe has returned. The lock is released before the sleep so that the reader can insert.
  bool Saw(const std::string& dst) {
    for (int waited = 0; waited < kProbeMs; waited += 10) {
      {
        std::lock_guard lock(mu_);
        if (seen_.count(dst)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  engine::Device& dev_;
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
  std::thread thread_;
};

class KillSwitchTest : public ::testing::Test {
 protected:
  // Without root the test is skipped and lab_ stays null; with root, a lab that cannot be built is
  // a failure.
  void SetUp() override {
    if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    lab_ = std::make_unique<NetnsLab>("k");
    ASSERT_TRUE(lab_->ok()) << "namespace lab could not be created";
  }
  std::unique_ptr<NetnsLab> lab_;
};

// Runs one table of probes three times: with the kill switch, with the local network allowed as
// well, and after its removal. Probes pinned to "c0" go around the tunnel, while those without a
// device follow the routes.
TEST_F(KillSwitchTest, LetsThroughOnlyTheListedExceptions) {
  // Each server binds its own address, so its answers come from the address asked.
  Servers outside(lab_->outside(), {{SOCK_DGRAM, "203.0.113.2", 7},
                                    {SOCK_DGRAM, "2001:db8:113::2", 7},
                                    {SOCK_DGRAM, "198.51.100.53", 53},
                                    {SOCK_DGRAM, "198.51.100.54", 53},
                                    {SOCK_DGRAM, "2001:db8:100::53", 53},
                                    {SOCK_STREAM, "198.51.100.53", 53},
                                    {SOCK_STREAM, "198.51.100.10", 443}});
  Servers gateway(lab_->gateway(),
                  {{SOCK_DGRAM, "192.168.77.1", 7}, {SOCK_DGRAM, "192.168.77.1", 53}});
  // Binding to c0 makes the answer to an outside probe leave by that link instead of following the
  // default route into the tunnel. The last phase needs this, as it expects an answer while the
  // tunnel routes are still in place.
  Servers client(lab_->client(),
                 {{SOCK_DGRAM, "127.0.0.1", 7}, {SOCK_DGRAM, "192.168.77.2", 7, "c0"}});
  ASSERT_TRUE(outside.ok() && gateway.ok() && client.ok());
  const std::string outside_ns = lab_->outside();
  const fs::path resolv =
      fs::temp_directory_path() / ("hushway-ks-resolv-" + std::to_string(::getpid()));
  std::ofstream(resolv) << "nameserver 192.168.77.1\n";

  NetnsLab::RunIn(lab_->client(), [&] {
    // The "marked gateway socket" row depends on this call, while the sockets made by Socket()
    // stay unmarked. SetSocketProtect(nullptr) at the end takes it back for the tests that follow.
    MarkGatewaySockets();
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    LinuxRouter router(std::make_unique<ResolvConf>(resolv));
    engine::TunnelConfig config;
    config.Address = A("10.8.0.5");
    config.Netmask = std::array<std::uint8_t, 4>{255, 255, 255, 0};
    config.DefaultRoute = true;
    const std::vector<core::IPAddr> resolvers = {A("198.51.100.53"), A("2001:db8:100::53")};
    ASSERT_TRUE(router.Configure(**dev, config, resolvers, A("198.51.100.10")).has_value());
    // Declared after `dev` so that it is destroyed first: its thread must have ended before the
    // device it reads from goes away.
    TunnelWatch tunnel(**dev);

    struct Row {
      const char* name;
      std::function<bool()> passes;
      bool on;      // kill switch without the local network
      bool on_lan;  // kill switch with the local network allowed
      bool off;     // after the kill switch is removed
    };
    const Row rows[] = {
        {"outside address around the tunnel", [] { return UdpAnswered("203.0.113.2", 7, "c0"); },
         false, false, true},
        {"outside IPv6 address around the tunnel",
         [] { return UdpAnswered("2001:db8:113::2", 7, "c0"); }, false, false, true},
        {"DNS to a resolver not in the list", [] { return UdpAnswered("198.51.100.54", 53, "c0"); },
         false, false, true},
        {"DNS to a LAN resolver not in the list",
         [] { return UdpAnswered("192.168.77.1", 53, "c0"); }, false, false, true},
        // The session's own resolvers are reached through the tunnel, never around it.
        {"DNS over UDP to a listed resolver around the tunnel",
         [] { return UdpAnswered("198.51.100.53", 53, "c0"); }, false, false, true},
        {"DNS over TCP to a listed resolver around the tunnel",
         [] { return TcpConnects("198.51.100.53", 53, "c0"); }, false, false, true},
        {"DNS to a listed IPv6 resolver around the tunnel",
         [] { return UdpAnswered("2001:db8:100::53", 53, "c0"); }, false, false, true},
        {"DNS to a listed resolver goes into the tunnel",
         [&] {
           // The result is ignored because TunnelWatch only reads and never replies. What counts
           // is that the packet came out of the device.
           UdpAnswered("198.51.100.53", 53, nullptr);
           return tunnel.Saw("198.51.100.53");
         },
         true, true, true},
        {"loopback", [] { return UdpAnswered("127.0.0.1", 7, nullptr); }, true, true, true},
        {"local network", [] { return UdpAnswered("192.168.77.1", 7, "c0"); }, false, true, true},
        {"marked gateway socket",
         [] {
           return net::DialTCP("198.51.100.10:443", std::chrono::milliseconds(kProbeMs))
               .has_value();
         },
         true, true, true},
        {"unmarked socket to the gateway", [] { return TcpConnects("198.51.100.10", 443, "c0"); },
         false, false, true},
        {"into the tunnel",
         [&] {
           // No server here binds this address, so the row can pass only by the packet reaching
           // the tunnel.
           UdpAnswered("198.51.100.99", 9, nullptr);
           return tunnel.Saw("198.51.100.99");
         },
         true, true, true},
        {"inbound from outside",
         [&] {
           // The probe starts in the outside namespace and targets the client's own address, so
           // this row tests traffic that the client did not start.
           bool ok = false;
           NetnsLab::RunIn(outside_ns, [&] { ok = UdpAnswered("192.168.77.2", 7, nullptr); });
           return ok;
         },
         false, false, true},
    };
    // `want` points to one of Row's bool members, so the same loop compares each phase with its
    // own column: &Row::on_lan expects true for "local network", where &Row::on expects false.
    auto check = [&](const char* phase, bool Row::*want) {
      for (const Row& r : rows) {
        SCOPED_TRACE(std::string(phase) + ": " + r.name);
        EXPECT_EQ(r.passes(), r.*want);
      }
    };
    ASSERT_TRUE(router.EnableFirewall({resolvers, false}).has_value());
    check("kill switch", &Row::on);
    ASSERT_TRUE(router.EnableFirewall({resolvers, true}).has_value());  // rebuilt in place
    check("kill switch with LAN", &Row::on_lan);
    {
      // What the router's teardown does, with the routes left.
      auto nft = NftSession::Open();
      ASSERT_TRUE(nft.has_value()) << nft.error().text();
      // A full teardown here would break the rows that still expect their packets in the tunnel in
      // the last phase.
      DisableKillSwitch(&router, **nft);
    }
    check("disabled", &Row::off);

    // Teardown must succeed even though the kill switch is already gone.
    ASSERT_TRUE(router.Teardown().has_value());
    (void)(*dev)->Close();
    net::SetSocketProtect(nullptr);
  });
  fs::remove(resolv);
  fs::remove(ResolvConf::KeptPath(resolv));
}

// On hosts with systemd-resolved every lookup goes to its local stub, which forwards only to
// the resolvers set on the tunnel link: the kill switch must let DNS to the stub through, and
// only then.
TEST_F(KillSwitchTest, DnsToTheResolvedStubPassesOnlyWithTheResolvedManager) {
  // The fake service and Resolved::Connect below use the same bus address, so the manager talks to
  // the fake and not to a service of the host.
  testing::PrivateBus bus("ks-resolved");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  testing::FakeResolved resolved(bus.address());
  ASSERT_TRUE(resolved.ok());
  Servers client(lab_->client(), {{SOCK_DGRAM, "127.0.0.53", 53},
                                  {SOCK_STREAM, "127.0.0.53", 53},
                                  {SOCK_DGRAM, "127.0.0.1", 53}});
  ASSERT_TRUE(client.ok());
  const fs::path resolv =
      fs::temp_directory_path() / ("hushway-ks-stub-" + std::to_string(::getpid()));
  std::ofstream(resolv) << "nameserver 127.0.0.53\n";

  struct Case {
    const char* manager;
    std::function<std::unique_ptr<ResolverManager>()> make;
    bool stub;  // DNS to the stub passes
  };
  // The resolv.conf case names the same stub address in its file yet expects no answer: the
  // manager in use opens the stub, not the address.
  const Case cases[] = {
      {"systemd-resolved",
       [&]() -> std::unique_ptr<ResolverManager> {
         auto r = Resolved::Connect(bus.address());
         EXPECT_TRUE(r.has_value());
         // A failed connect becomes a null manager, which ends the test at the ASSERT_TRUE in the
         // loop.
         return r ? std::move(*r) : nullptr;
       },
       true},
      {"resolv.conf", [&] { return std::make_unique<ResolvConf>(resolv); }, false},
  };
  NetnsLab::RunIn(lab_->client(), [&] {
    MarkGatewaySockets();
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    engine::TunnelConfig config;
    config.Address = A("10.8.0.5");
    config.DefaultRoute = true;
    const std::vector<core::IPAddr> resolvers = {A("198.51.100.53")};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.manager);
      auto manager = c.make();
      ASSERT_TRUE(manager);
      LinuxRouter router(std::move(manager));
      ASSERT_TRUE(router.Configure(**dev, config, resolvers, std::nullopt).has_value());
      ASSERT_TRUE(router.EnableFirewall({resolvers, false}).has_value());
      EXPECT_EQ(UdpAnswered("127.0.0.53", 53, nullptr), c.stub);
      EXPECT_EQ(TcpConnects("127.0.0.53", 53, nullptr), c.stub);
      EXPECT_FALSE(UdpAnswered("127.0.0.1", 53, nullptr)) << "only the stub is let through";
      ASSERT_TRUE(router.Teardown().has_value());
      // An answer now also proves that the server was up all along, so in the resolv.conf case the
      // silence before came from the kill switch.
      EXPECT_TRUE(UdpAnswered("127.0.0.53", 53, nullptr)) << "table left behind";
    }
    (void)(*dev)->Close();
    net::SetSocketProtect(nullptr);
  });
  fs::remove(resolv);
  fs::remove(ResolvConf::KeptPath(resolv));
}

// A failed listing counts as "no table", since nft reports an error for a table that does not
// exist.
bool TablePresent() { return NftList("list table inet hushway").has_value(); }

// Starts a child that installs the kill switch as its own and waits; returns its pid once the
// table is in place.
pid_t ChildWithKillSwitch() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  // The child inherits the caller's network namespace, so its table lands in the lab and not on
  // the host.
  if (pid == 0) {
    ::close(ready[0]);
    auto nft = NftSession::Open();
    // The ruleset carries the child's own pid as its owner, which is what RemoveStaleKillSwitch is
    // tested against.
    const bool ok = nft && EnableKillSwitch({"Hushway", false, static_cast<int>(::getpid()), {}},
                                            &ready, **nft)
                               .has_value();
    (void)::write(ready[1], ok ? "y" : "n", 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  // The parent's copy of the write end is closed by now, so a child that dies early gives end of
  // file, and thus -1, instead of a read that blocks forever.
  char c = 0;
  const bool ok = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  return ok ? pid : -1;
}

// Each case leaves a table whose recorded pid is in another state: ended, alive in this same
// program, or alive in a different one. Only the table of the second may survive.
TEST_F(KillSwitchTest, StartRemovesOnlyTablesOfEndedOwners) {
  NetnsLab::RunIn(lab_->client(), [&] {
    struct Case {
      const char* name;
      std::function<pid_t()> leave;  // leaves a table behind; returns a pid to reap, or 0
      bool removed;
    };
    const Case cases[] = {
        {"owner killed",
         [] {
           const pid_t pid = ChildWithKillSwitch();
           ::kill(pid, SIGKILL);
           ::waitpid(pid, nullptr, 0);
           // The child has been reaped already, so 0 tells the loop that there is no pid to
           // compare or kill.
           return 0;
         },
         true},
        {"owner still running", [] { return ChildWithKillSwitch(); }, false},
        {"owner pid now runs another program",
         [] {
           // Plays the part of a reused pid: the process is alive, but it is not the program that
           // would have installed the table.
           const pid_t pid = ::fork();
           if (pid == 0) {
             ::execl("/bin/sleep", "sleep", "30", nullptr);
             ::_exit(127);
           }
           // Wait until the child runs the other program.
           const auto self = fs::read_symlink("/proc/self/exe");
           // Until the exec takes effect, the child's exe link still names this test binary, and
           // the owner would look like a live one. The wait ends after at most 200 * 10 ms = 2 s.
           for (int i = 0; i < 200; ++i) {
             std::error_code ec;
             const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
             if (!ec && exe != self) break;
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           }
           // The parent installs the table in the child's name, since sleep cannot do it.
           const std::string table = KillSwitchRuleset({"Hushway", false, pid, {}});
           EXPECT_TRUE(NftRun(table).has_value());
           return pid;
         },
         true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const pid_t child = c.leave();
      ASSERT_GE(child, 0);
      ASSERT_TRUE(TablePresent());
      // The outer result tells whether the check itself worked, and the optional inside whether a
      // table was removed. Its value is the pid of the former owner.
      auto removed = RemoveStaleKillSwitch();
      ASSERT_TRUE(removed.has_value()) << removed.error().text();
      EXPECT_EQ(removed->has_value(), c.removed);
      if (c.removed && child > 0) {
        EXPECT_EQ(**removed, child);
      }
      EXPECT_EQ(TablePresent(), !c.removed);
      // The next case must start with no running owner and no table. The result of the delete is
      // ignored because the table may already be gone.
      if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
      (void)NftRun("delete table inet hushway");
    }
  });
}

}  // namespace
}  // namespace hushway::platform
