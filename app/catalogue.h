// The server catalogue and latency probing behind the page's location list: the catalogue
// download, the connection time to each gateway, and the race for the first gateway that
// answers. Probes always go to TCP port 443, whatever port the catalogue names.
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

// Opens a TCP connection to `address` within `timeout` and closes it again.
using ProbeDial = std::function<core::Status(const std::string& address, core::Duration timeout)>;
core::Status dialProbe(const std::string& address, core::Duration timeout);

// Connection time per host in whole milliseconds, -1 for one that did not connect within
// kProbeTimeout. The hosts are probed kProbesAtOnce at a time, in list order; returns when
// every probe has ended.
std::map<std::string, std::int64_t> ProbeServers(std::string_view hosts,
                                                 const ProbeDial& dial = dialProbe);

// The host whose connection stands first; the first host when none connects (each probe has
// kPickTimeout); "" for an empty list. The hosts are probed kProbesAtOnce at a time, in list
// order, until one connects; slower probes run on to their own end.
std::string PickBest(std::string_view hosts, const ProbeDial& dial = dialProbe);

}  // namespace hushway::app
