// Arbitrary bytes as a Certificate body.
#include <cstddef>
#include <cstdint>

#include "engine/quic/tls_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cert = hushway::quic::ParseCertificate({data, size});
  if (cert && (cert->chain.empty() || cert->chain.size() > hushway::quic::kMaxCertificates)) {
    __builtin_trap();
  }
  return 0;
}
