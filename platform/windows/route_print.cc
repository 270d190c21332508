#include "platform/windows/route_print.h"

#include <charconv>
#include <cstdint>
#include <regex>

#include "core/ip.h"

namespace hushway::platform::windows {
namespace {

// Calls `each` with every line of `text`, without its line break.
template <typename Fn>
void ForEachLine(std::string_view text, Fn each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> Decimal(std::string_view s) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Keeps the candidate with the lowest metric; the earlier one wins a tie.
template <typename T>
struct Lowest {
  std::optional<T> best;
  std::uint64_t metric = 0;
  void Offer(T candidate, std::uint64_t m) {
    if (best && m >= metric) return;
    best = std::move(candidate);
    metric = m;
  }
};

}  // namespace

std::optional<std::string> DefaultGatewayV4(std::string_view routePrint) {
  static const std::regex kDefaultRoute(
      R"(^\s*0\.0\.0\.0\s+0\.0\.0\.0\s+([0-9.]+)\s+[0-9.]+\s+(\d+))");
  Lowest<std::string> lowest;
  ForEachLine(routePrint, [&](std::string_view line) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, kDefaultRoute)) return;
    if (const auto metric = Decimal(std::string_view(m[2].first, m[2].second))) {
      lowest.Offer(m[1].str(), *metric);
    }
  });
  return lowest.best;
}

std::optional<GatewayV6> DefaultGatewayV6(std::string_view routePrint) {
  static const std::regex kDefaultRoute(R"(^\s*(\d+)\s+(\d+)\s+::/0\s+(\S+)\s*$)");
  routePrint = routePrint.substr(0, routePrint.find("Persistent Routes:"));
  Lowest<GatewayV6> lowest;
  ForEachLine(routePrint, [&](std::string_view line) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, kDefaultRoute)) return;
    const auto metric = Decimal(std::string_view(m[2].first, m[2].second));
    const auto gateway = core::IPAddr::Parse(std::string_view(m[3].first, m[3].second));
    if (!metric || !gateway || gateway->Is4()) return;
    lowest.Offer({m[3].str(), m[1].str()}, *metric);
  });
  return lowest.best;
}

}  // namespace hushway::platform::windows
