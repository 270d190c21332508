// Feeds arbitrary bytes to both ClientHello entry points; whatever parses is fingerprinted
// too, so the decoders behind JA3 and JA4 see odd but well-formed hellos as well.
#include <cstddef>
#include <cstdint>

#include "engine/net/client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushway::net;
  const std::span<const std::uint8_t> in(data, size);
  for (auto hello : {ParseClientHello(in), ParseClientHelloRecords(in)}) {
    if (!hello) continue;
    ComputeJa3(*hello);
    ComputeJa4(*hello, HelloTransport::kTcp);
  }
  return 0;
}
