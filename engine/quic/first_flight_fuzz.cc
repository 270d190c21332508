// Arbitrary bytes as one or two datagrams of a first flight (split at the first byte's value).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/quic/first_flight.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<uint8_t>> datagrams;
  if (size > 0) {
    const std::size_t split = std::min<std::size_t>(size, std::size_t{data[0]} * 8);
    datagrams.emplace_back(data, data + split);
    if (split < size) datagrams.emplace_back(data + split, data + size);
  }
  hushway::quic::DecodeFirstFlight(datagrams);
  return 0;
}
