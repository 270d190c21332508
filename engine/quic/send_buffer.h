// The bytes of one QUIC stream's sending side, from the application's write until the peer
// acknowledges them. Chunks never move once written, because ngtcp2 keeps pointers into them
// until then. Not thread-safe: the connection's lock guards it.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace hushway::quic {

struct SendBuffer {
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t base = 0;     // stream offset of chunks.front()[0]
  uint64_t written = 0;  // offset up to which ngtcp2 has the data
  uint64_t end = 0;      // offset after the last byte
  uint64_t acked = 0;    // offset up to which the peer acknowledged

  void Append(std::span<const uint8_t> data) {
    chunks.emplace_back(data.begin(), data.end());
    end += data.size();
  }
  // Up to `max` vectors covering [written, end).
  std::size_t Unsent(ngtcp2_vec* out, std::size_t max) {
    std::size_t n = 0;
    uint64_t offset = base;
    for (auto& c : chunks) {
      const uint64_t chunk_end = offset + c.size();
      if (chunk_end > written && n < max) {
        const uint64_t skip = written > offset ? written - offset : 0;
        out[n].base = c.data() + skip;
        out[n].len = c.size() - skip;
        ++n;
      }
      offset = chunk_end;
    }
    return n;
  }
  // Drops the chunks wholly below `upto`; acknowledgements may arrive out of order.
  void Ack(uint64_t upto) {
    acked = std::max(acked, upto);
    while (!chunks.empty() && base + chunks.front().size() <= acked) {
      base += chunks.front().size();
      chunks.pop_front();
    }
  }
};

}  // namespace hushway::quic
