#include "engine/quic/random.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "core/log.h"

namespace hushway::quic {

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  // RAND_bytes fails only when the system cannot seed it at all; nothing sensible can go on.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    core::logf("quic: the system random generator failed");
    std::abort();
  }
}

uint64_t RandomBelow(uint64_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps the result uniform for any n.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    uint8_t b[8];
    RandomBytes(b);
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    if (v < limit) return v % n;
  }
}

}  // namespace hushway::quic
