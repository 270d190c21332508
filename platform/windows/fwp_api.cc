#include "platform/windows/fwp_api.h"

#include <random>

namespace hushway::platform::windows::wfp {

Guid NewRandomGuid() {
  std::random_device random;
  Guid g;
  for (std::size_t i = 0; i < g.bytes.size(); i += 4) {
    const std::uint32_t r = random();
    for (std::size_t j = 0; j < 4; ++j) g.bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  // Version 4 in the high nibble of Data3 (stored little-endian), the RFC 4122 variant in
  // Data4[0].
  g.bytes[7] = static_cast<std::uint8_t>((g.bytes[7] & 0x0f) | 0x40);
  g.bytes[8] = static_cast<std::uint8_t>((g.bytes[8] & 0x3f) | 0x80);
  return g;
}

}  // namespace hushway::platform::windows::wfp
