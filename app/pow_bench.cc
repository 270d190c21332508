// Nonces per second of the proof-of-work search (items_per_second), next to hashing each
// nonce's whole text afresh, so the gain of continuing from the hashed challenge shows.
// The service asks for up to about 20 bits; each bit doubles the expected nonce count.
#include <string>

#include <benchmark/benchmark.h>

#include "app/pow.h"

namespace hushway::app {
namespace {

void BM_SearchPoW(benchmark::State& state) {
  const std::int64_t bits = state.range(0);
  std::uint64_t tried = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string challenge = "9f86d081884c7d65" + std::to_string(round++);
    auto nonce = searchPoW(challenge, bits);
    if (!nonce) state.SkipWithError(nonce.error().text().c_str());
    tried += *nonce + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(tried));
}
BENCHMARK(BM_SearchPoW)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_DigestEachNonceAfresh(benchmark::State& state) {
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(powDigest("9f86d081884c7d65", nonce++));
  state.SetItemsProcessed(static_cast<std::int64_t>(nonce));
}
BENCHMARK(BM_DigestEachNonceAfresh);

}  // namespace
}  // namespace hushway::app

BENCHMARK_MAIN();
