// Arbitrary bytes as transport parameters; every value that parsed is read back as an integer
// and, for version information, as versions.
#include <cstddef>
#include <cstdint>

#include "engine/quic/transport_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushway::quic;
  auto params = ParseTransportParams({data, size});
  if (!params) return 0;
  for (const TransportParam& p : params->entries) {
    params->Integer(p.id);
    TransportParamName(p.id);
    if (p.id == kVersionInformation) ParseVersionInfo(p.value);
  }
  return 0;
}
