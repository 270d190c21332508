// Arbitrary bytes as a ServerHello (or HelloRetryRequest) body.
#include <cstddef>
#include <cstdint>

#include "engine/quic/tls_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sh = hushway::quic::ParseServerHello({data, size});
  if (sh && !sh->retry_request && sh->key_share.empty()) __builtin_trap();
  return 0;
}
