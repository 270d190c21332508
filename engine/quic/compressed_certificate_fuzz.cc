// Arbitrary bytes as a CompressedCertificate body; what decompresses is parsed as the
// Certificate it claims to be.
#include <cstddef>
#include <cstdint>

#include "engine/quic/tls_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = hushway::quic::DecompressCertificate({data, size});
  if (body) hushway::quic::ParseCertificate(*body);
  return 0;
}
