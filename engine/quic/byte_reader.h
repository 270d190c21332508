// A bounds-checked cursor over bytes that came from the network. Every getter fails (returns
// false and leaves the cursor where it was) instead of reading past the end, so a parser built
// on it cannot read outside its input however the lengths inside lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hushway::quic {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : b_(bytes) {}

  bool empty() const { return b_.empty(); }
  std::size_t remaining() const { return b_.size(); }
  std::span<const uint8_t> rest() const { return b_; }

  bool U8(uint8_t& v) {
    if (b_.empty()) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    uint64_t x = 0;
    if (!Fixed(2, x)) return false;
    v = static_cast<uint16_t>(x);
    return true;
  }
  bool U24(uint32_t& v) {
    uint64_t x = 0;
    if (!Fixed(3, x)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool U32(uint32_t& v) {
    uint64_t x = 0;
    if (!Fixed(4, x)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool Bytes(std::size_t n, std::span<const uint8_t>& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  // A QUIC variable-length integer (1, 2, 4 or 8 bytes, length in the top two bits).
  bool Varint(uint64_t& v) {
    if (b_.empty()) return false;
    const std::size_t n = std::size_t{1} << (b_[0] >> 6);
    if (b_.size() < n) return false;
    uint64_t x = b_[0] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) x = x << 8 | b_[i];
    v = x;
    b_ = b_.subspan(n);
    return true;
  }
  // A vector with a 1-, 2- or 3-byte length in front, handed out as its own reader.
  bool Prefixed8(ByteReader& out) { return Prefixed(1, out); }
  bool Prefixed16(ByteReader& out) { return Prefixed(2, out); }
  bool Prefixed24(ByteReader& out) { return Prefixed(3, out); }

 private:
  bool Fixed(std::size_t n, uint64_t& v) {
    if (b_.size() < n) return false;
    uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x = x << 8 | b_[i];
    v = x;
    b_ = b_.subspan(n);
    return true;
  }
  bool Prefixed(std::size_t width, ByteReader& out) {
    uint64_t n = 0;
    const std::span<const uint8_t> saved = b_;
    std::span<const uint8_t> body;
    if (!Fixed(width, n) || !Bytes(n, body)) {
      b_ = saved;
      return false;
    }
    out = ByteReader(body);
    return true;
  }

  std::span<const uint8_t> b_;
};

}  // namespace hushway::quic
