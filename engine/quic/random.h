// Randomness for the per-connection parts of the hello: key material comes from the key share
// code, everything else (orders, GREASE values, padding choices, connection ids) from here.
// All of it is drawn from libcrypto's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hushway::quic {

void RandomBytes(std::span<uint8_t> out);
// Uniform in [0, n); n must be at least 1.
uint64_t RandomBelow(uint64_t n);

// A uniformly random permutation of `items`.
template <typename T>
void Shuffle(std::vector<T>& items) {
  for (std::size_t i = items.size(); i > 1; --i) {
    const std::size_t j = static_cast<std::size_t>(RandomBelow(i));
    std::swap(items[i - 1], items[j]);
  }
}

}  // namespace hushway::quic
