// Bulk throughput of the TLS stream on loopback (one writer thread, one reader thread,
// 1408-byte writes, the size of a full tunnel packet) against the raw throughput of the
// cipher the handshake picks (AES-128-GCM) measured the same way: one thread seals 1408-byte
// records, another opens them. The ratio of the two is the cost of the stream itself
// (record framing, locking, the socket).
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "engine/net/tls_conn.h"
#include "tests/support/tls_peer.h"

namespace hushway::net {
namespace {

constexpr std::size_t kChunk = 1408;
constexpr int kChunksPerRound = 4096;  // about 5.8 MB per timed round

// Counts what the server side reads, so the writer's round ends when all of it arrived.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t received = 0;  // guarded by mu

  void Add(std::size_t n) {
    {
      std::lock_guard lock(mu);
      received += n;
    }
    cv.notify_all();
  }
  void WaitFor(std::uint64_t total) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received >= total; });
  }
};

void BM_TlsStreamLoopback(benchmark::State& state) {
  testsupport::TestCA ca;
  testsupport::ScopedTrust trust(ca);
  Sink sink;
  auto server = testsupport::TlsTestServer::Start(
      {.identity = ca.Issue({"gateway.test"})}, [&](TlsConn& c) {
        std::vector<std::uint8_t> buf(65536);
        while (auto n = c.Read(buf)) sink.Add(*n);
      });
  auto tcp = DialTCP(server->Address(), std::chrono::seconds(5));
  auto conn = TlsClient(std::move(*tcp), {.server_name = "gateway.test"},
                        After(std::chrono::seconds(5)));
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  state.SetLabel((*conn)->CipherName());
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunksPerRound; i++) {
      if (!(*conn)->Write(chunk)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    sent += kChunk * kChunksPerRound;
    sink.WaitFor(sent);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  (*conn)->Close();
}
BENCHMARK(BM_TlsStreamLoopback)->UseManualTime()->Unit(benchmark::kMillisecond);

// One AES-128-GCM direction with a 12-byte nonce and 16-byte tag per record.
class Gcm {
 public:
  explicit Gcm(bool seal) : seal_(seal), ctx_(EVP_CIPHER_CTX_new()) {
    const unsigned char key[16] = {1, 2, 3};
    EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr, seal ? 1 : 0);
  }
  ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }

  // Seals `in` into `out` (kChunk + 16 bytes) or opens `out` back into `in`.
  bool Run(std::uint64_t seq, std::uint8_t* in, std::uint8_t* out) {
    unsigned char nonce[12] = {};
    for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<unsigned char>(seq >> (8 * i));
    int n = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
    if (seal_) {
      return EVP_CipherUpdate(ctx_, out, &n, in, kChunk) == 1 &&
             EVP_CipherFinal_ex(ctx_, out + n, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out + kChunk) == 1;
    }
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, out + kChunk) == 1 &&
           EVP_CipherUpdate(ctx_, in, &n, out, kChunk) == 1 &&
           EVP_CipherFinal_ex(ctx_, in + n, &n) == 1;
  }

 private:
  const bool seal_;
  EVP_CIPHER_CTX* const ctx_;
};

// Writer seals into a ring of records, reader opens them: the same two-thread shape as the
// stream, without framing, locks or sockets.
void BM_AesGcmTwoThreads(benchmark::State& state) {
  constexpr std::size_t kSlots = 256;
  std::vector<std::vector<std::uint8_t>> ring(kSlots, std::vector<std::uint8_t>(kChunk + 16));
  std::atomic<std::uint64_t> produced{0}, consumed{0};
  std::atomic<bool> stop{false}, failed{false};
  std::thread reader([&] {
    Gcm open(false);
    std::vector<std::uint8_t> plain(kChunk);
    while (!stop.load(std::memory_order_acquire)) {
      const std::uint64_t c = consumed.load(std::memory_order_relaxed);
      if (c == produced.load(std::memory_order_acquire)) {
        std::this_thread::yield();
        continue;
      }
      if (!open.Run(c, plain.data(), ring[c % kSlots].data())) failed = true;
      consumed.store(c + 1, std::memory_order_release);
    }
  });
  Gcm seal(true);
  std::vector<std::uint8_t> plain(kChunk, 0x5a);
  std::uint64_t p = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t end = p + kChunksPerRound;
    for (; p < end; p++) {
      while (p - consumed.load(std::memory_order_acquire) >= kSlots) std::this_thread::yield();
      seal.Run(p, plain.data(), ring[p % kSlots].data());
      produced.store(p + 1, std::memory_order_release);
    }
    while (consumed.load(std::memory_order_acquire) < end) std::this_thread::yield();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  stop = true;
  reader.join();
  if (failed) state.SkipWithError("a record did not open");
  state.SetLabel("TLS_AES_128_GCM_SHA256 (EVP aes-128-gcm)");
  state.SetBytesProcessed(static_cast<std::int64_t>(p * kChunk));
}
BENCHMARK(BM_AesGcmTwoThreads)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sealing alone on one thread, as `openssl speed -evp aes-128-gcm -bytes 1408` measures it.
void BM_AesGcmSealOnly(benchmark::State& state) {
  Gcm seal(true);
  std::vector<std::uint8_t> plain(kChunk, 0x5a), out(kChunk + 16);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    seal.Run(seq++, plain.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(seq * kChunk));
}
BENCHMARK(BM_AesGcmSealOnly);

}  // namespace
}  // namespace hushway::net

BENCHMARK_MAIN();
