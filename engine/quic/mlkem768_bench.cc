#include <benchmark/benchmark.h>

#include "engine/quic/mlkem768.h"
#include "engine/quic/x25519_mlkem768.h"

namespace hushway::quic {
namespace {

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MlKem768KeyGen());
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  const auto keys = MlKem768KeyGen();
  for (auto _ : state) benchmark::DoNotOptimize(MlKem768Encaps(keys->ek));
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto keys = MlKem768KeyGen();
  const auto sent = MlKem768Encaps(keys->ek);
  for (auto _ : state) benchmark::DoNotOptimize(MlKem768Decaps(keys->dk.bytes, sent->ciphertext));
}
BENCHMARK(BM_MlKem768Decaps);

// What one chrome146 connection pays on the client for its hybrid share.
void BM_X25519MlKem768ClientShare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(X25519MlKem768Client::Generate());
}
BENCHMARK(BM_X25519MlKem768ClientShare);

}  // namespace
}  // namespace hushway::quic

BENCHMARK_MAIN();
