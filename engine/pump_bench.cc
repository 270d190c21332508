// The packet pump's round trip: 1400-byte packets from an adapter, up through tcpUplink into a
// stream, echoed by a stand-in gateway, and back through the downstream task to the adapter.
// Reports packets per second and heap allocations per packet (operator new is counted below).
// Run: ./engine/pump_bench  (Arg 0: in-memory pipe, Arg 1: TCP over loopback)
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/data_path.h"
#include "engine/net/pipe.h"
#include "engine/net/tcp_conn.h"
#include "engine/transport.h"
#include "engine/upstream.h"

namespace {
std::atomic<std::uint64_t> gAllocs{0};

[[gnu::noinline]] void* CountedAlloc(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace hushway::engine {
namespace {

constexpr std::size_t kPacket = 1400;
constexpr std::uint64_t kBatch = 256;

// Hands out the same packet while it has credit; counts what comes back. Allocation-free
// after construction.
class BenchDevice final : public Device {
 public:
  BenchDevice() {
    for (std::size_t i = 0; i < kPacket; ++i) packet_[i] = static_cast<std::uint8_t>(i);
    packet_[0] = 0x45;
  }
  core::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::string Name() override { return "bench"; }
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || credit_ > 0; });
    if (closed_) return std::unexpected(core::Error("closed", core::ErrorKind::kClosed));
    --credit_;
    lock.unlock();
    std::copy(packet_, packet_ + kPacket, buf.begin());
    return kPacket;
  }
  core::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    std::lock_guard lock(mu_);
    ++back_;
    if (back_ >= target_) cv_.notify_all();
    return p.size();
  }
  // Lets `n` more packets out and waits until they all came back.
  void RoundTrip(std::uint64_t n) {
    std::unique_lock lock(mu_);
    target_ = back_ + n;
    credit_ += n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return back_ >= target_ || closed_; });
  }

 private:
  std::uint8_t packet_[kPacket];
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t credit_ = 0, back_ = 0, target_ = 0;  // guarded by mu_
  bool closed_ = false;                               // guarded by mu_
};

std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> TcpPair() {
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  if (!listener) std::abort();
  std::unique_ptr<net::Conn> server;
  std::thread accept([&] {
    if (auto c = (*listener)->Accept()) server = std::move(*c);
  });
  auto client = net::DialTCP((*listener)->LocalAddr().ToString(), std::chrono::seconds(5));
  accept.join();
  if (!client || !server) std::abort();
  return {std::move(*client), std::move(server)};
}

void BM_PumpRoundTrip(benchmark::State& state) {
  auto [client, gateway] = state.range(0) == 0 ? net::Pipe(1 << 20) : TcpPair();
  std::shared_ptr<net::Conn> stream = std::move(client);
  std::shared_ptr<net::Conn> gw = std::move(gateway);
  // The stand-in gateway sends every byte straight back: data frames return as data frames.
  std::thread echo([gw] {
    std::vector<std::uint8_t> buf(65536);
    while (true) {
      auto n = gw->Read(buf);
      if (!n || !gw->Write(std::span(buf).first(*n))) return;
    }
  });

  auto dev = std::make_shared<BenchDevice>();
  auto path = std::make_shared<DataPath>();
  {
    // The reports go nowhere: the end of the run makes reads fail, which is no news here.
    auto transport = Transport::Start(stream, std::make_unique<net::BufferedReader>(*stream), dev,
                                      path, PumpTimings{},
                                      {.drop = [](const std::string&) {},
                                       .tick = [](const Transport::Tick&) {},
                                       .uplinkChanged = [] {}});
    auto upstream = Upstream::Start(dev, path);
    dev->RoundTrip(kBatch);  // warm up: buffers grown, threads running

    std::uint64_t packets = 0;
    const std::uint64_t allocsBefore = gAllocs.load();
    for (auto _ : state) {
      dev->RoundTrip(kBatch);
      packets += kBatch;
    }
    const std::uint64_t allocs = gAllocs.load() - allocsBefore;
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(packets * kPacket));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(packets);

    transport->Signal();
    stream->Close();
    gw->Close();
    (void)dev->Close();
    transport->Wait();
    upstream->Wait();
  }
  echo.join();
}
BENCHMARK(BM_PumpRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace hushway::engine

BENCHMARK_MAIN();
