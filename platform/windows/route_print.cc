#include "platform/windows/route_print.h"

#include <charconv>
#include <cstdint>
#include <regex>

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

// The active routes: what comes before the persistent ones.
std::string_view Active(std::string_view routePrint) {
  return routePrint.substr(0, routePrint.find("Persistent Routes:"));
}

std::string_view View(const std::sub_match<std::string_view::const_iterator>& m) {
  return {m.first, m.second};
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

// One line of the IPv6 table, its fields as printed.
struct RouteV6 {
  std::string_view interfaceIndex, metric, destination, gateway;
};

// Calls `each` with every active route of "route print -6". A destination too long for its
// column (a global address with its prefix) pushes the gateway onto the next line.
template <typename Fn>
void ForEachActiveRouteV6(std::string_view routePrint, Fn each) {
  static const std::regex kRoute(R"(^\s*(\d+)\s+(\d+)\s+(\S+)(?:\s+(\S+))?\s*$)");
  static const std::regex kGatewayOnly(R"(^\s+(\S+)\s*$)");
  std::optional<RouteV6> wrapped;
  ForEachLine(Active(routePrint), [&](std::string_view line) {
    std::match_results<std::string_view::const_iterator> m;
    if (wrapped && std::regex_search(line.begin(), line.end(), m, kGatewayOnly)) {
      wrapped->gateway = View(m[1]);
      each(*wrapped);
      wrapped.reset();
      return;
    }
    wrapped.reset();
    if (!std::regex_search(line.begin(), line.end(), m, kRoute)) return;
    const RouteV6 r{View(m[1]), View(m[2]), View(m[3]), m[4].matched ? View(m[4]) : ""};
    if (m[4].matched) {
      each(r);
    } else {
      wrapped = r;
    }
  });
}

}  // namespace

std::optional<std::string> DefaultGatewayV4(std::string_view routePrint) {
  static const std::regex kDefaultRoute(
      R"(^\s*0\.0\.0\.0\s+0\.0\.0\.0\s+([0-9.]+)\s+[0-9.]+\s+(\d+))");
  Lowest<std::string> lowest;
  ForEachLine(routePrint, [&](std::string_view line) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, kDefaultRoute)) return;
    if (const auto metric = Decimal(View(m[2]))) {
      lowest.Offer(m[1].str(), *metric);
    }
  });
  return lowest.best;
}

std::optional<GatewayV6> DefaultGatewayV6(std::string_view routePrint) {
  Lowest<GatewayV6> lowest;
  ForEachActiveRouteV6(routePrint, [&](const RouteV6& r) {
    if (r.destination != "::/0") return;
    const auto metric = Decimal(r.metric);
    const auto gateway = core::IPAddr::Parse(r.gateway);
    if (!metric || !gateway || gateway->Is4()) return;
    lowest.Offer({std::string(r.gateway), std::string(r.interfaceIndex)}, *metric);
  });
  return lowest.best;
}

bool HasHostRouteV4(std::string_view routePrint, const core::IPAddr& server,
                    std::string_view gateway) {
  static const std::regex kHostRoute(
      R"(^\s*([0-9.]+)\s+255\.255\.255\.255\s+([0-9.]+)\s+[0-9.]+\s+\d+\s*$)");
  const auto want = core::IPAddr::Parse(gateway);
  bool found = false;
  ForEachLine(Active(routePrint), [&](std::string_view line) {
    std::match_results<std::string_view::const_iterator> m;
    if (found || !std::regex_search(line.begin(), line.end(), m, kHostRoute)) return;
    found = core::IPAddr::Parse(View(m[1])) == server && core::IPAddr::Parse(View(m[2])) == want;
  });
  return found;
}

bool HasHostRouteV6(std::string_view routePrint, const core::IPAddr& server,
                    const GatewayV6& gateway) {
  const core::IPNet host{server, 128};
  const auto want = core::IPAddr::Parse(gateway.address);
  bool found = false;
  ForEachActiveRouteV6(routePrint, [&](const RouteV6& r) {
    found = found ||
            (r.interfaceIndex == gateway.interfaceIndex &&
             core::IPNet::Parse(r.destination) == host && core::IPAddr::Parse(r.gateway) == want);
  });
  return found;
}

}  // namespace hushway::platform::windows
