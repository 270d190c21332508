// Arbitrary bytes as an EncryptedExtensions body; transport parameters that come out of it are
// parsed in turn.
#include <cstddef>
#include <cstdint>

#include "engine/quic/tls_messages.h"
#include "engine/quic/transport_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ee = hushway::quic::ParseEncryptedExtensions({data, size});
  if (ee && ee->transport_params) hushway::quic::ParseTransportParams(*ee->transport_params);
  return 0;
}
