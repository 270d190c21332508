#include "app/network_memory.h"

#include <algorithm>

#include "app/catalogue.h"
#include "app/data_folder.h"
#include "core/json.h"
#include "core/log.h"
#include "core/path_text.h"

namespace hushway::app {
namespace {

// Larger files are not ours: kMaxNetworks records of sane size take a few kilobytes.
constexpr std::size_t kMaxFileBytes = 65536;
constexpr std::size_t kMaxHostLength = 255;

core::Result<NetworkRecord> Decode(const core::json::Json& j) {
  if (!j.is_object()) return core::Fail("json: a network entry is not an object");
  NetworkRecord r;
  for (auto st :
       {core::json::Read(j, "network", r.network), core::json::Read(j, "host", r.host),
        core::json::Read(j, "transport", r.transport), core::json::Read(j, "seen", r.seen),
        core::json::Read(j, "quicFailed", r.quicFailed),
        core::json::Read(j, "quicTried", r.quicTried)}) {
    if (!st) return std::unexpected(st.error());
  }
  if (r.network.empty() || r.host.size() > kMaxHostLength)
    return core::Fail("json: a bad network entry");
  return r;
}

core::json::OrderedJson Encode(const NetworkRecord& r) {
  core::json::OrderedJson j;
  j["network"] = r.network;
  j["host"] = r.host;
  j["transport"] = r.transport;
  j["seen"] = r.seen;
  j["quicFailed"] = r.quicFailed;
  j["quicTried"] = r.quicTried;
  return j;
}

}  // namespace

void NetworkMemory::Load() {
  if (loaded_) return;
  loaded_ = true;
  const auto text = ReadWholeFile(file_);
  if (!text || text->size() > kMaxFileBytes) return;
  auto doc = core::json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  const core::json::Json* list = core::json::Find(*doc, "networks");
  if (list == nullptr || !list->is_array()) return;
  for (const core::json::Json& item : *list) {
    if (auto r = Decode(item); r && records_.size() < kMaxNetworks)
      records_.push_back(std::move(*r));
  }
}

void NetworkMemory::Save() {
  core::json::OrderedJson list = core::json::OrderedJson::array();
  for (const NetworkRecord& r : records_) list.push_back(Encode(r));
  core::json::OrderedJson doc;
  doc["networks"] = std::move(list);
  core::Status saved = EnsureDataFolder(file_.parent_path());
  if (saved) saved = WritePrivateFile(file_, core::json::Dump(doc));
  if (!saved) core::logf("network memory: {}", saved.error().text());
}

NetworkRecord& NetworkMemory::Touch(const std::string& network, std::int64_t now) {
  auto it = std::find_if(records_.begin(), records_.end(),
                         [&](const NetworkRecord& r) { return r.network == network; });
  if (it != records_.end()) return *it;
  if (records_.size() >= kMaxNetworks) {
    records_.erase(std::min_element(records_.begin(), records_.end(),
                                    [](const auto& a, const auto& b) { return a.seen < b.seen; }));
  }
  NetworkRecord fresh;
  fresh.network = network;
  fresh.seen = now;
  records_.push_back(std::move(fresh));
  return records_.back();
}

std::optional<NetworkRecord> NetworkMemory::Find(const std::string& network) {
  std::lock_guard lock(mu_);
  Load();
  for (const NetworkRecord& r : records_) {
    if (r.network == network) return r;
  }
  return std::nullopt;
}

std::string NetworkMemory::ChooseTransport(const std::string& network, const std::string& proto,
                                           std::int64_t now) {
  if (network.empty() || proto == "tcp") return proto;
  std::lock_guard lock(mu_);
  Load();
  NetworkRecord& r = Touch(network, now);
  const bool failedLately = r.quicFailed > 0 && now - r.quicFailed < kQuicSkipFor.count();
  const bool triedLately = r.quicTried > 0 && now - r.quicTried < kQuicRetryAfter.count();
  if (failedLately && triedLately) return "tcp";
  r.quicTried = now;
  Save();
  return proto;
}

void NetworkMemory::NoteCarried(const std::string& network, const std::string& host,
                                const std::string& transport, std::int64_t now) {
  if (network.empty() || host.size() > kMaxHostLength) return;
  std::lock_guard lock(mu_);
  Load();
  NetworkRecord& r = Touch(network, now);
  r.host = host;
  r.transport = transport;
  r.seen = now;
  if (transport == "UDP") r.quicFailed = 0;
  Save();
}

void NetworkMemory::NoteQuicFailed(const std::string& network, std::int64_t now) {
  if (network.empty()) return;
  std::lock_guard lock(mu_);
  Load();
  NetworkRecord& r = Touch(network, now);
  r.quicFailed = now;
  r.quicTried = std::max(r.quicTried, now);  // the failure was an attempt, too
  Save();
}

std::string NetworkMemory::PreferHost(const std::string& network, std::string_view hosts) {
  std::vector<std::string> list = splitHosts(hosts);
  if (const auto r = network.empty() ? std::nullopt : Find(network)) {
    const auto it = std::find(list.begin(), list.end(), r->host);
    if (it != list.end()) std::rotate(list.begin(), it, it + 1);
  }
  std::string out;
  for (const std::string& h : list) out += (out.empty() ? "" : ",") + h;
  return out;
}

void NetworkMemory::Clear() {
  std::lock_guard lock(mu_);
  loaded_ = true;
  records_.clear();
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

}  // namespace hushway::app
