// Fixed-size key material that is wiped when it goes away, so secrets do not linger in freed
// memory. Every copy wipes itself too. It does not lock pages or stop the compiler from
// leaving copies in registers or spilled temporaries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hushway::quic {

// Overwrites the bytes in a way the optimiser does not remove.
void WipeBytes(std::span<uint8_t> bytes);

template <std::size_t N>
struct SecretBytes {
  std::array<uint8_t, N> bytes{};

  ~SecretBytes() { WipeBytes(bytes); }

  std::span<const uint8_t, N> span() const { return bytes; }
  std::span<uint8_t, N> span() { return bytes; }
};

}  // namespace hushway::quic
