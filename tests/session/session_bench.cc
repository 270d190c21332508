// Run on demand as root (it builds the namespace lab): one TCP stream from the client
// namespace to the outside namespace through the tunnel on the TLS stream and on the QUIC
// datagram path, next to the same stream over the bare veth path; the time from Connect to
// "connected" on the development gateway; and recovery
// from a gateway outage under the kill switch: the time from the gateway's return to
// "connected", the packets a steady UDP flow lost meanwhile, and the packets that left outside
// the tunnel (none may).
//
//   sudo build/tests/session/session_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/session/echo_service.h"
#include "tests/session/lab.h"
#include "tests/support/netns.h"

namespace hushway::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kStreamBytes = 64 << 20;

// The session lab with a sink listening in the outside namespace.
struct Bench : NetnsSessionLab {
  int sink = -1;  // listening in the outside namespace

  Bench() : NetnsSessionLab("b") { OfferUdp(); }
  ~Bench() {
    if (sink >= 0) ::close(sink);
  }
  bool Up() {
    if (!ns.ok() || !Start()) return false;
    bool ok = false;
    NetnsLab::RunIn(ns.outside(), [&] {
      sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = V4("203.0.113.2", 5001);
      ok = ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(sink, 4) == 0;
    });
    return ok;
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

// The same stream on the bare path, through the tunnel on the TLS stream, and through the
// tunnel on QUIC datagrams, in one run; the ratios are goodput against goodput.
void BM_TcpStreamThroughEachPath(benchmark::State& state) {
  Bench b;
  if (!RunningAsRoot() || !b.Up()) {
    state.SkipWithError("needs root and the namespace lab");
    return;
  }
  double bare = 0, tcp = 0, quic = 0;
  for (auto _ : state) {
    bare += b.Stream();
    if (!b.Connect("tcp")) {
      state.SkipWithError("connect failed");
      return;
    }
    tcp += b.Stream();
    b.Disconnect();
    const std::size_t mark = b.log.All().size();
    if (!b.Connect("auto") ||
        !b.log.WaitFor([](const engine::Snapshot& s) { return s.Protocol == "UDP"; }, mark,
                       std::chrono::milliseconds(10000))) {
      state.SkipWithError("the session did not move to QUIC");
      return;
    }
    quic += b.Stream();
    b.Disconnect();
  }
  const double mb = static_cast<double>(kStreamBytes) * state.iterations() / 1e6;
  state.counters["bare_MBps"] = mb / bare;
  state.counters["tcp_MBps"] = mb / tcp;
  state.counters["quic_MBps"] = mb / quic;
  state.counters["tcp_per_bare"] = bare / tcp;
  state.counters["quic_per_bare"] = bare / quic;
  state.counters["quic_per_tcp"] = tcp / quic;
}
BENCHMARK(BM_TcpStreamThroughEachPath)->Iterations(3)->Unit(benchmark::kMillisecond);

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

// Numbered datagrams from the client namespace to the outside namespace, one per millisecond,
// counted where they arrive.
class UdpFlow {
 public:
  explicit UdpFlow(Bench& b) : b_(b) {
    NetnsLab::RunIn(b.ns.outside(), [&] {
      rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto a = V4("203.0.113.2", 5002);
      (void)::bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      timeval tv{0, 100000};
      ::setsockopt(rx_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    receiver_ = std::thread([this] {
      std::uint32_t seq = 0;
      while (!stop_) {
        if (::recv(rx_, &seq, sizeof seq, 0) == sizeof seq) ++received_;
      }
    });
    sender_ = std::thread([this] {
      NetnsLab::RunIn(b_.ns.client(), [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = V4("203.0.113.2", 5002);
        for (std::uint32_t seq = 0; !stop_; ++seq) {
          (void)::sendto(fd, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
          ++sent_;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
      });
    });
  }
  // Stops sending, gives the last datagrams time to arrive, and returns how many were lost.
  long Finish() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Stop();
    return static_cast<long>(sent_) - static_cast<long>(received_);
  }
  ~UdpFlow() { Stop(); }  // a benchmark that gives up early still ends the flow

 private:
  void Stop() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
    if (rx_ >= 0) ::close(rx_);
    rx_ = -1;
  }

  Bench& b_;
  int rx_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0}, received_{0};
  std::thread receiver_, sender_;
};

// The gateway goes away for two seconds while a UDP flow runs; manual time is from its return
// to "connected" again.
void BM_RecoveryFromAGatewayOutage(benchmark::State& state) {
  Bench b;
  if (!RunningAsRoot() || !b.Up()) {
    state.SkipWithError("needs root and the namespace lab");
    return;
  }
  b.eng->SetPolicy(true, std::chrono::seconds(0), true);
  b.WatchLeaks();
  long lost = 0;
  for (auto _ : state) {
    if (!b.Connect()) {
      state.SkipWithError("connect failed");
      return;
    }
    UdpFlow flow(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t mark = b.log.All().size();
    b.StopGateway();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!b.RestartGateway()) {
      state.SkipWithError("gateway did not come back");
      return;
    }
    const auto back = Clock::now();
    if (!b.log.Reconnected(mark, std::chrono::seconds(30))) {
      state.SkipWithError("no reconnect");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - back).count());
    lost += flow.Finish();
    b.Disconnect();
  }
  state.counters["lost_per_outage"] = static_cast<double>(lost) / state.iterations();
  state.counters["outside_tunnel"] = b.Leaked();
}
BENCHMARK(BM_RecoveryFromAGatewayOutage)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushway::testing

BENCHMARK_MAIN();
