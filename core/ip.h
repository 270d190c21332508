// IP addresses and networks of both families. An IPv4 address is held in 16-byte
// (IPv4-mapped) form, so 1.2.3.4 and ::ffff:1.2.3.4 are the same value and both print dotted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hushway::core {

class IPAddr {
 public:
  IPAddr() = default;  // ::
  static IPAddr V4(std::array<std::uint8_t, 4> b);
  static IPAddr V6(const std::array<std::uint8_t, 16>& b) { return IPAddr(b); }
  // Dotted IPv4 or IPv6 text (no zone, no brackets).
  static std::optional<IPAddr> Parse(std::string_view text);

  bool Is4() const;
  std::array<std::uint8_t, 4> V4Bytes() const;  // meaningful only when Is4()
  const std::array<std::uint8_t, 16>& Bytes16() const { return b_; }
  std::string ToString() const;

  bool operator==(const IPAddr&) const = default;

 private:
  explicit IPAddr(const std::array<std::uint8_t, 16>& b) : b_(b) {}
  std::array<std::uint8_t, 16> b_{};
};

// A network in prefix form. Parse masks the address by the prefix.
struct IPNet {
  IPAddr addr;
  int prefix = 0;  // counted in the address's own family (0..32 or 0..128)

  static std::optional<IPNet> Parse(std::string_view cidr);
  std::string ToString() const;
  bool operator==(const IPNet&) const = default;
};

// Leading one bits of a mask (dotted IPv4, or IPv6); 0 when the ones are not contiguous.
int PrefixLength(std::array<std::uint8_t, 4> mask);
int PrefixLength(const std::array<std::uint8_t, 16>& mask);

}  // namespace hushway::core
