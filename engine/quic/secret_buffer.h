// Key material of a length known only at run time (TLS secrets are 32 or 48 bytes depending on
// the suite), wiped when it goes away. Copies wipe themselves too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/quic/secret_bytes.h"

namespace hushway::quic {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t n) : b_(n) {}
  explicit SecretBuffer(std::span<const uint8_t> bytes) : b_(bytes.begin(), bytes.end()) {}
  SecretBuffer(const SecretBuffer&) = default;
  SecretBuffer(SecretBuffer&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBuffer& operator=(const SecretBuffer& o) {
    if (this != &o) {
      WipeBytes(b_);
      b_ = o.b_;
    }
    return *this;
  }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      WipeBytes(b_);
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBuffer() { WipeBytes(b_); }

  std::span<const uint8_t> span() const { return b_; }
  std::span<uint8_t> span() { return b_; }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace hushway::quic
