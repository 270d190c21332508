#include "app/catalogue.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/task.h"
#include "engine/net/http_response.h"
#include "engine/net/tcp_conn.h"

namespace hushway::app {
namespace {

using core::json::Json;

core::Result<ServerInfo> DecodeServer(const Json& item) {
  if (!item.is_object()) return core::Fail("json: a server entry is not an object");
  ServerInfo s;
  for (auto st : {core::json::Read(item, "code", s.Code), core::json::Read(item, "city", s.City),
                  core::json::Read(item, "country", s.Country),
                  core::json::Read(item, "host", s.Host), core::json::Read(item, "port", s.Port)}) {
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

// The reports of one PickBest call; probes that end after the call has returned still report
// here, so the race lives as long as its last probe.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> winner;  // guarded by mu
  std::size_t running = 0;            // guarded by mu
};

}  // namespace

core::json::OrderedJson ToJson(const ServerInfo& s) {
  core::json::OrderedJson j = core::json::OrderedJson::object();
  j["code"] = s.Code;
  j["city"] = s.City;
  j["country"] = s.Country;
  j["host"] = s.Host;
  j["port"] = s.Port;
  return j;
}

std::optional<std::vector<ServerInfo>> decodeServerList(std::string_view body) {
  auto doc = core::json::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Read only to refuse a list whose header has the wrong types.
  std::int64_t version = 0;
  std::string updated;
  if (!core::json::Read(*doc, "version", version) || !core::json::Read(*doc, "updated", updated)) {
    return std::nullopt;
  }
  const Json* servers = core::json::Find(*doc, "servers");
  if (servers == nullptr || servers->is_null() || !servers->is_array()) return std::nullopt;
  std::vector<ServerInfo> out;
  for (const Json& item : *servers) {
    auto s = DecodeServer(item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::vector<ServerInfo>> FetchServers(AccountClient& client) {
  auto reply = client.apiGet("/servers.php", "", kMaxCatalogueBytes);
  if (!reply || reply->status != 200 || reply->bodyTooLarge) return std::nullopt;
  return decodeServerList(reply->body);
}

std::vector<std::string> splitHosts(std::string_view hosts) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = hosts.find(',');
    const std::string_view piece = net::TrimSpace(hosts.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    hosts.remove_prefix(comma + 1);
  }
}

std::string probeAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:443";
  return std::string(host) + ":443";
}

core::Status dialProbe(const std::string& address, core::Duration timeout) {
  auto conn = net::DialTCP(address, timeout);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->Close();
  return {};
}

std::map<std::string, std::int64_t> ProbeServers(std::string_view hosts, const ProbeDial& dial) {
  std::map<std::string, std::int64_t> times;
  std::mutex mu;
  {
    std::vector<std::jthread> probes;
    for (std::string& host : splitHosts(hosts)) {
      probes.emplace_back([&dial, &times, &mu, host = std::move(host)] {
        core::recoverGo("probe", [&] {
          const auto start = std::chrono::steady_clock::now();
          const bool ok = dial(probeAddress(host), kProbeTimeout).has_value();
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
          std::lock_guard lock(mu);
          times[host] = ok ? took.count() : -1;
        });
      });
    }
  }  // every probe has ended here
  return times;
}

std::string PickBest(std::string_view hosts, const ProbeDial& dial) {
  const std::vector<std::string> list = splitHosts(hosts);
  if (list.empty()) return "";
  auto race = std::make_shared<Race>();
  race->running = list.size();
  for (const std::string& host : list) {
    const auto report = [race, host](bool ok) {
      std::lock_guard lock(race->mu);
      --race->running;
      if (ok && !race->winner) race->winner = host;
      race->cv.notify_all();
    };
    const bool started = core::Go("pick probe", [dial, host, report] {
      bool ok = false;
      core::ScopeExit done([&] { report(ok); });
      ok = dial(probeAddress(host), kPickTimeout).has_value();
    });
    if (!started) report(false);  // a probe that never ran must not be waited for
  }
  std::unique_lock lock(race->mu);
  race->cv.wait(lock, [&] { return race->winner || race->running == 0; });
  return race->winner.value_or(list.front());
}

}  // namespace hushway::app
