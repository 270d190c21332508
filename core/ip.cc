#include "core/ip.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace hushway::core {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<std::uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    if (v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<int> HexGroup(std::string_view g) {
  if (g.empty() || g.size() > 4) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(g.data(), g.data() + g.size(), v, 16);
  if (ec != std::errc() || p != g.data() + g.size()) return std::nullopt;
  return v;
}

// Parses the groups of one side of "::" into 16-bit words; an IPv4 tail counts as two.
std::optional<std::vector<int>> ParseGroups(std::string_view s, bool allow_v4_tail) {
  std::vector<int> words;
  if (s.empty()) return words;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view g = s.substr(0, colon);
    if (colon == std::string_view::npos && allow_v4_tail && g.find('.') != std::string_view::npos) {
      auto v4 = ParseV4(g);
      if (!v4) return std::nullopt;
      words.push_back((*v4)[0] << 8 | (*v4)[1]);
      words.push_back((*v4)[2] << 8 | (*v4)[3]);
      return words;
    }
    auto w = HexGroup(g);
    if (!w) return std::nullopt;
    words.push_back(*w);
    if (colon == std::string_view::npos) return words;
    s.remove_prefix(colon + 1);
  }
}

std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view s) {
  const size_t gap = s.find("::");
  std::optional<std::vector<int>> head, tail;
  if (gap == std::string_view::npos) {
    head = ParseGroups(s, true);
    tail = std::vector<int>{};
    if (!head || head->size() != 8) return std::nullopt;
  } else {
    head = ParseGroups(s.substr(0, gap), false);
    tail = ParseGroups(s.substr(gap + 2), true);
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  for (size_t i = 0; i < head->size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>((*head)[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>((*head)[i]);
  }
  const size_t start = 8 - tail->size();
  for (size_t i = 0; i < tail->size(); ++i) {
    out[2 * (start + i)] = static_cast<std::uint8_t>((*tail)[i] >> 8);
    out[2 * (start + i) + 1] = static_cast<std::uint8_t>((*tail)[i]);
  }
  return out;
}

std::string FormatV6(const std::array<std::uint8_t, 16>& b) {
  int words[8];
  for (int i = 0; i < 8; ++i) words[i] = b[2 * i] << 8 | b[2 * i + 1];
  // The longest run of two or more zero words is written as "::" (the first one on a tie).
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = (j == i) ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

}  // namespace

IPAddr IPAddr::V4(std::array<std::uint8_t, 4> v4) {
  std::array<std::uint8_t, 16> b{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
  std::copy(v4.begin(), v4.end(), b.begin() + 12);
  return IPAddr(b);
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return V4(*v4);
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  return IPAddr(*v6);
}

bool IPAddr::Is4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b_.begin());
}

std::array<std::uint8_t, 4> IPAddr::V4Bytes() const { return {b_[12], b_[13], b_[14], b_[15]}; }

std::string IPAddr::ToString() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  return FormatV6(b_);
}

std::optional<IPNet> IPNet::Parse(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::Parse(cidr.substr(0, slash));
  const std::string_view bits = cidr.substr(slash + 1);
  int prefix = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (!addr || bits.empty() || ec != std::errc() || p != bits.data() + bits.size()) {
    return std::nullopt;
  }
  const bool v4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
  const int max = v4 ? 32 : 128;
  if (prefix < 0 || prefix > max) return std::nullopt;
  std::array<std::uint8_t, 16> b = addr->Bytes16();
  const int keep = prefix + (v4 ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    const int bits_here = std::clamp(keep - 8 * i, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00 >> bits_here);
  }
  return IPNet{IPAddr::V6(b), prefix};
}

std::string IPNet::ToString() const { return fmt::format("{}/{}", addr.ToString(), prefix); }

namespace {

int LeadingOnes(std::span<const std::uint8_t> mask) {
  const int bits = static_cast<int>(mask.size()) * 8;
  const auto bit = [&](int i) { return (mask[i / 8] >> (7 - i % 8)) & 1; };
  int ones = 0;
  while (ones < bits && bit(ones)) ++ones;
  for (int i = ones; i < bits; ++i) {
    if (bit(i)) return 0;
  }
  return ones;
}

}  // namespace

int PrefixLength(std::array<std::uint8_t, 4> mask) { return LeadingOnes(mask); }
int PrefixLength(const std::array<std::uint8_t, 16>& mask) { return LeadingOnes(mask); }

}  // namespace hushway::core
