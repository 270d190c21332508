// The server catalogue and latency probing behind the page's location list: the catalogue
// download, the time it takes to prove the path to each gateway, and the race for the first
// gateway whose path stands. A probe proves the path as a session would take it (the
// handshake of the gateway hello and a knocked request, gateway_path.h), always on TCP port
// 443, whatever port the catalogue names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account_client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/net/staggered_race.h"

namespace hushway::app {

// One catalogue entry, shared with the page.
struct ServerInfo {
  std::string Code;
  std::string City;
  std::string Country;
  std::string Host;
  std::int64_t Port = 0;

  bool operator==(const ServerInfo&) const = default;
};

inline constexpr std::size_t kMaxCatalogueBytes = 262144;
inline constexpr core::Duration kProbeTimeout = std::chrono::seconds(3);
inline constexpr core::Duration kPickTimeout = std::chrono::seconds(4);
// Probes of one call that run at the same time; the others wait for one of them to end.
inline constexpr std::size_t kProbesAtOnce = 64;

core::json::OrderedJson ToJson(const ServerInfo& s);

// The "servers" of a "/servers.php" body; nothing when the body is not a well-typed list.
std::optional<std::vector<ServerInfo>> decodeServerList(std::string_view body);

// The catalogue from the account service, as received; nothing when it cannot be had.
std::optional<std::vector<ServerInfo>> FetchServers(AccountClient& client);

// "a, b,,c" -> {"a", "b", "c"}.
std::vector<std::string> splitHosts(std::string_view hosts);
// "host:443", or "[host]:443" when the host holds a colon.
std::string probeAddress(std::string_view host);

// Proves the path to the gateway `host` within `limit`; stopping `stop` ends it early.
using PathProbe = std::function<core::Status(const std::string& host, core::Duration limit,
                                             net::AttemptStop& stop)>;
// ProveGatewayPath to probeAddress(host), the certificate checked for `host`.
core::Status probeGateway(const std::string& host, core::Duration limit, net::AttemptStop& stop);

// Time to a proved path per host in whole milliseconds, -1 for one whose path was not proved
// within kProbeTimeout. The hosts are probed kProbesAtOnce at a time, in list order; returns
// when every probe has ended.
std::map<std::string, std::int64_t> ProbeServers(std::string_view hosts,
                                                 const PathProbe& probe = probeGateway);

// The host whose path is proved first; the first host when none is within kPickTimeout; ""
// for an empty list. The hosts are raced in list order with staggered starts (each starts
// when the one before has failed or has gone unanswered for net::kAttemptStagger); once one
// wins no other starts and those under way are stopped.
std::string PickBest(std::string_view hosts, const PathProbe& probe = probeGateway);

}  // namespace hushway::app
