// Arbitrary bytes as a profile document: decoding must never crash or throw.
#include <cstdint>
#include <string_view>

#include "engine/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = hushway::engine::decodeProfile(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)p;
  return 0;
}
