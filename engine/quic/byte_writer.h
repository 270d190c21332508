// Appends TLS and QUIC wire encodings to a byte vector: fixed-width big-endian integers, QUIC
// variable-length integers and vectors with a length in front that is filled in afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hushway::quic {

class ByteWriter {
 public:
  void U8(uint64_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void U16(uint64_t v) { Fixed(v, 2); }
  void U24(uint64_t v) { Fixed(v, 3); }
  void U32(uint64_t v) { Fixed(v, 4); }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // The shortest encoding; values of 2^62 and above do not exist in QUIC and are clamped.
  void Varint(uint64_t v) {
    if (v < (1u << 6)) {
      U8(v);
    } else if (v < (1u << 14)) {
      Fixed(v | 0x4000u, 2);
    } else if (v < (1u << 30)) {
      Fixed(v | 0x80000000u, 4);
    } else {
      Fixed((v & 0x3fffffffffffffffull) | 0xc000000000000000ull, 8);
    }
  }

  // Writes `body` behind a length of `width` bytes (1, 2 or 3) that covers what it wrote.
  template <typename Body>
  void Prefixed(std::size_t width, Body&& body) {
    const std::size_t at = out_.size();
    out_.resize(at + width);
    body();
    std::size_t n = out_.size() - at - width;
    for (std::size_t i = width; i-- > 0; n >>= 8) out_[at + i] = static_cast<uint8_t>(n);
  }

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  void Fixed(uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  std::vector<uint8_t> out_;
};

// The number of bytes Varint() writes for `v`.
inline std::size_t VarintSize(uint64_t v) {
  return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8;
}

}  // namespace hushway::quic
