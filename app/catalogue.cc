#include "app/catalogue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/gateway_path.h"
#include "core/task.h"
#include "engine/net/http_response.h"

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

// One call's probes: the hosts are handed out in order to at most kProbesAtOnce workers, each
// taking the next until none is left. The probes keep what they find under the run's lock.
class ProbeRun {
 public:
  using Probe = std::function<void(ProbeRun& run, const std::string& host)>;
  ProbeRun(std::vector<std::string> hosts, Probe probe)
      : hosts_(std::move(hosts)), probe_(std::move(probe)) {}

  // Starts the workers; when the system gives no thread at all, the caller probes them all.
  static void Start(const std::shared_ptr<ProbeRun>& run) {
    const std::size_t workers = std::min(kProbesAtOnce, run->hosts_.size());
    std::size_t started = 0;
    for (std::size_t i = 0; i < workers; ++i) {
      run->Update([&] { ++run->working_; });
      if (core::Go("probe", [run] { run->Work(); })) {
        ++started;
      } else {
        run->WorkerEnded();
      }
    }
    if (workers > 0 && started == 0) {
      run->Update([&] { ++run->working_; });
      run->Work();
    }
  }
  // Runs `f` under the run's lock and wakes Wait to look again.
  template <typename F>
  void Update(F&& f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  // Waits until every worker has ended, then runs `then` under the lock.
  template <typename Then>
  void Wait(Then&& then) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return working_ == 0; });
    then();
  }

 private:
  void Work() {
    core::ScopeExit ended([this] { WorkerEnded(); });
    while (true) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= hosts_.size()) return;
      core::recoverGo("probe", [&] { probe_(*this, hosts_[i]); });
    }
  }
  void WorkerEnded() { Update([this] { --working_; }); }

  const std::vector<std::string> hosts_;
  const Probe probe_;
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t working_ = 0;  // guarded by mu_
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
  auto doc = core::json::ParseLenient(body);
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

core::Status probeGateway(const std::string& host, core::Duration limit, net::AttemptStop& stop) {
  return ProveGatewayPath(probeAddress(host), host, limit, stop);
}

std::map<std::string, std::int64_t> ProbeServers(std::string_view hosts, const PathProbe& probe) {
  std::map<std::string, std::int64_t> times;  // guarded by the run's lock
  auto run = std::make_shared<ProbeRun>(
      splitHosts(hosts), [&probe, &times](ProbeRun& run, const std::string& host) {
        net::AttemptStop never;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = probe(host, kProbeTimeout, never).has_value();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        run.Update([&] { times[host] = ok ? took.count() : -1; });
      });
  ProbeRun::Start(run);
  std::map<std::string, std::int64_t> out;
  run->Wait([&] { out = std::move(times); });
  return out;
}

std::string PickBest(std::string_view hosts, const PathProbe& probe) {
  const std::vector<std::string> list = splitHosts(hosts);
  if (list.empty()) return "";
  std::vector<net::RaceAttempt<std::string>> attempts;
  for (const std::string& host : list) {
    attempts.push_back([probe, host](net::AttemptStop& stop) -> core::Result<std::string> {
      if (auto proved = probe(host, kPickTimeout, stop); !proved)
        return std::unexpected(proved.error());
      return host;
    });
  }
  auto best = net::RunStaggeredRace(std::move(attempts), {.limit = kPickTimeout});
  return best ? *best : list.front();
}

}  // namespace hushway::app
