// The account service client, the server catalogue and the secret store as App reaches them:
// the exported methods behind them answer the page with records in their JSON form, and the
// identity keys go to the backend at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/account_client.h"
#include "app/secret_store.h"
#include "core/json.h"
#include "engine/auth.h"

namespace hushway::app {

class AccountLink {
 public:
  virtual ~AccountLink() = default;

  // Account service. Records: the login result and the account status.
  virtual core::json::OrderedJson AppLogin(const std::string& user, const std::string& pass) = 0;
  virtual core::json::OrderedJson AccountInfo(const std::string& user) = 0;
  virtual void SetToken(const std::string& token) = 0;
  virtual void Logout() = 0;

  // Server catalogue: the list of server records, or null when none could be had.
  virtual core::json::OrderedJson FetchServers() = 0;
  // `hosts` is comma-separated; milliseconds per host, -1 for one that did not connect.
  virtual std::map<std::string, std::int64_t> ProbeServers(const std::string& hosts) = 0;
  virtual std::string PickBest(const std::string& hosts) = 0;

  // Secret store.
  virtual bool SaveSecret(const std::string& name, const std::string& value) = 0;
  virtual std::string LoadSecret(const std::string& name) = 0;
  virtual void ClearSecrets() = 0;
  // The device's identity keys, kept across runs by the store.
  virtual engine::StrapKeyPair loadOrInitSTRAP() = 0;
};

// Answers as an unreachable account service and an unusable secret store do: sign-in
// "unreachable", no account, no catalogue, every probe -1, the first host picked, nothing
// saved (no secret is ever kept in the clear), and the engine's keys of this run.
std::unique_ptr<AccountLink> NoAccountLink();

// The real parts: the account service (at accountBaseURL()) over `http`, the catalogue and the
// latency probes, and the secret store sealing with `sealer`; the device identifier and the
// secrets live in `dataFolder`.
std::unique_ptr<AccountLink> NewAccountLink(std::unique_ptr<HttpClient> http,
                                            std::unique_ptr<Sealer> sealer,
                                            const std::filesystem::path& dataFolder);

}  // namespace hushway::app
