// Datagram throughput of the QUIC connection on loopback against the same traffic over the TLS
// stream on TCP: 1350-byte payloads, one sender, counted where they arrive (the gateway's QUIC
// server, a TLS test server). The ratio of the two is the cost of carrying tunnel packets as
// QUIC datagrams instead of CSTP frames on TLS.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/net/tls_conn.h"
#include "engine/quic/quic_connection.h"
#include "tests/support/tls_peer.h"
#include "tools/gateway/quic_server.h"

namespace hushway::quic {
namespace {

constexpr std::size_t kPayload = 1350;
constexpr int kPerRound = 4096;  // about 5.5 MB per timed round

void BM_QuicDatagramsLoopback(benchmark::State& state) {
  testsupport::TestCA ca;
  const testsupport::Identity id = ca.Issue({"gateway.test"});
  gateway::QuicServerOptions o;
  o.cert_pem = id.CertPem();
  o.key_pem = id.KeyPem();
  o.echo = false;  // count only, so the traffic goes one way as in the TLS case
  auto server = gateway::QuicServer::Start(o);
  auto socket = net::UdpSocket::Open(server ? (*server)->Address().ip : core::IPAddr());
  if (!server || !socket) {
    state.SkipWithError("no server or socket");
    return;
  }
  (void)(*socket)->SetBufferSizes(8 << 20);
  QuicSettings s;
  s.profile = *FindProfile(state.range(0) ? "chrome146" : "chrome115", IpFamily::kV4);
  s.server_name = "gateway.test";
  s.certificates.insecure = true;
  auto conn = QuicConnection::Dial(std::move(*socket), (*server)->Address(), s,
                                   net::After(std::chrono::seconds(5)));
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  state.SetLabel(s.profile->name.data());
  const std::vector<uint8_t> payload(kPayload, 0x5a);
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      if (!(*conn)->SendDatagram(payload)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    sent += kPerRound;
    // Until everything arrived, or nothing more has for 50 ms (datagrams may be lost).
    uint64_t seen = (*server)->DatagramsReceived();
    auto last_change = std::chrono::steady_clock::now();
    while (seen < sent && std::chrono::steady_clock::now() - last_change < std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (const uint64_t now = (*server)->DatagramsReceived(); now != seen) {
        seen = now;
        last_change = std::chrono::steady_clock::now();
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(last_change - start).count());
  }
  const uint64_t delivered = (*server)->DatagramsReceived();
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.SetBytesProcessed(static_cast<int64_t>(delivered * kPayload));
  state.counters["lost"] = static_cast<double>(sent - std::min(sent, delivered));
}
BENCHMARK(BM_QuicDatagramsLoopback)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Counts what the TLS server reads, so a round ends when all of it arrived.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;  // guarded by mu

  void Add(std::size_t n) {
    {
      std::lock_guard lock(mu);
      received += n;
    }
    cv.notify_all();
  }
  void WaitFor(uint64_t total) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received >= total; });
  }
};

void BM_TlsStreamLoopback1350(benchmark::State& state) {
  testsupport::TestCA ca;
  testsupport::ScopedTrust trust(ca);
  Sink sink;
  auto server = testsupport::TlsTestServer::Start(
      {.identity = ca.Issue({"gateway.test"})}, [&](net::TlsConn& c) {
        std::vector<uint8_t> buf(65536);
        while (auto n = c.Read(buf)) sink.Add(*n);
      });
  auto tcp = net::DialTCP(server->Address(), std::chrono::seconds(5));
  if (!tcp) {
    state.SkipWithError(tcp.error().text().c_str());
    return;
  }
  auto conn = net::TlsClient(std::move(*tcp), {.server_name = "gateway.test"},
                             net::After(std::chrono::seconds(5)));
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  state.SetLabel((*conn)->CipherName());
  const std::vector<uint8_t> chunk(kPayload, 0x5a);
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      if (!(*conn)->Write(chunk)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    sent += kPayload * kPerRound;
    sink.WaitFor(sent);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent / kPayload));
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  (*conn)->Close();
}
BENCHMARK(BM_TlsStreamLoopback1350)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushway::quic

BENCHMARK_MAIN();
