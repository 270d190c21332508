// Run on demand as root (it builds the namespace lab): one TCP stream from the client
// namespace to the outside namespace through the tunnel, next to the same stream over the bare
// veth path, and the time from Connect to "connected" on the development gateway.
//
//   sudo build/tests/session/session_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/dialer.h"
#include "engine/engine.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/router.h"
#include "platform/linux/tun_device.h"
#include "tests/session/lab.h"
#include "tests/support/netns.h"
#include "tools/gateway/tun_side.h"

namespace hushway::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kStreamBytes = 64 << 20;

sockaddr_in V4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The lab with a gateway on a TUN device and an engine for the client namespace.
struct Bench {
  NetnsLab ns{"b"};
  GatewayLab gw;
  std::unique_ptr<gateway::TunSide> side;
  std::unique_ptr<engine::Engine> eng;
  int sink = -1;  // listening in the outside namespace

  bool Up() {
    if (!ns.ok()) return false;
    gw.options().listen = "192.168.77.1:0";
    const auto resolv = gw.dir() / "resolv.conf";
    std::ofstream(resolv) << "nameserver 192.168.77.1\n";
    bool ok = false;
    NetnsLab::RunIn(ns.gateway(), [&] {
      auto s = gateway::TunSide::Open("hwgw0", gw.options().push.pool);
      if (!s) return;
      side = std::move(*s);
      ok = gw.Start(side.get());
    });
    NetnsLab::RunIn(ns.outside(), [&] {
      sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = V4("203.0.113.2", 5001);
      ok = ok && ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::listen(sink, 4) == 0;
    });
    engine::Platform p;
    p.newDevice = platform::newPlatformDevice;
    p.newRouter = [resolv] {
      return std::make_unique<platform::LinuxRouter>(std::make_unique<platform::ResolvConf>(resolv));
    };
    eng = std::make_unique<engine::Engine>(std::make_unique<engine::anyConnectDialer>(),
                                           engine::Config{}, engine::PumpTimings{}, std::move(p));
    return ok;
  }
  ~Bench() {
    if (eng) NetnsLab::RunIn(ns.client(), [&] { eng->Disconnect(); });
    eng.reset();
    gw.Stop();
    side.reset();
    if (sink >= 0) ::close(sink);
  }
  bool Connect() {
    bool ok = false;
    NetnsLab::RunIn(ns.client(), [&] {
      ok = eng->Connect(gw.Address(), "ann", "s3cret", "", "tcp").has_value();
    });
    return ok;
  }
  void Disconnect() {
    NetnsLab::RunIn(ns.client(), [&] { eng->Disconnect(); });
  }

  // Seconds to push kStreamBytes from the client to the sink and hear it all arrived.
  double Stream() {
    std::thread server([&] {
      const int c = ::accept(sink, nullptr, nullptr);
      std::vector<char> buf(1 << 16);
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
      (void)::write(c, "k", 1);
      ::close(c);
    });
    double secs = 0;
    NetnsLab::RunIn(ns.client(), [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = V4("203.0.113.2", 5001);
      const auto start = Clock::now();
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::vector<char> buf(1 << 16, 'x');
        for (std::size_t sent = 0; sent < kStreamBytes;) {
          const ssize_t n = ::write(fd, buf.data(), buf.size());
          if (n <= 0) break;
          sent += n;
        }
        ::shutdown(fd, SHUT_WR);
        char k;
        (void)::read(fd, &k, 1);
      }
      secs = std::chrono::duration<double>(Clock::now() - start).count();
      ::close(fd);
    });
    server.join();
    return secs;
  }
};

void BM_TcpStreamTunnelVersusBare(benchmark::State& state) {
  Bench b;
  if (!RunningAsRoot() || !b.Up()) {
    state.SkipWithError("needs root and the namespace lab");
    return;
  }
  double tunnel = 0, bare = 0;
  for (auto _ : state) {
    bare += b.Stream();
    if (!b.Connect()) {
      state.SkipWithError("connect failed");
      return;
    }
    tunnel += b.Stream();
    b.Disconnect();
  }
  const double mb = static_cast<double>(kStreamBytes) * state.iterations() / 1e6;
  state.counters["bare_MBps"] = mb / bare;
  state.counters["tunnel_MBps"] = mb / tunnel;
  state.counters["ratio"] = bare / tunnel;  // tunnel goodput as a share of the bare path's
}
BENCHMARK(BM_TcpStreamTunnelVersusBare)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ConnectToConnected(benchmark::State& state) {
  Bench b;
  if (!RunningAsRoot() || !b.Up()) {
    state.SkipWithError("needs root and the namespace lab");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!b.Connect()) {
      state.SkipWithError("connect failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    b.Disconnect();
  }
}
BENCHMARK(BM_ConnectToConnected)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushway::testing

BENCHMARK_MAIN();
