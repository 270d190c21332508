#include "app/account_link.h"

#include <utility>

#include "app/catalogue.h"

namespace hushway::app {
namespace {

using core::json::OrderedJson;

class NoAccount final : public AccountLink {
 public:
  OrderedJson AppLogin(const std::string&, const std::string&) override {
    return {{"ok", false}, {"active", false}, {"error", "unreachable"}};
  }
  OrderedJson AccountInfo(const std::string&) override { return ToJson(AccountStatus{}); }
  void SetToken(const std::string&) override {}
  void Logout() override {}
  OrderedJson FetchServers() override { return nullptr; }
  std::map<std::string, std::int64_t> ProbeServers(const std::string& hosts) override {
    std::map<std::string, std::int64_t> out;
    for (const auto& h : splitHosts(hosts)) out[h] = -1;
    return out;
  }
  std::string PickBest(const std::string& hosts) override {
    const auto list = splitHosts(hosts);
    return list.empty() ? "" : list.front();
  }
  bool SaveSecret(const std::string&, const std::string&) override { return false; }
  std::string LoadSecret(const std::string&) override { return ""; }
  void ClearSecrets() override {}
  engine::StrapKeyPair loadOrInitSTRAP() override { return engine::STRAPKeys(); }
};

// The account service over `http`, the catalogue from it, latency probes over TCP, and the
// secrets sealed by the system's store.
class ServiceAccount final : public AccountLink {
 public:
  ServiceAccount(std::unique_ptr<HttpClient> http, std::unique_ptr<Sealer> sealer,
                 const std::filesystem::path& data)
      : client_(std::move(http), accountBaseURL(), data), secrets_(std::move(sealer), data) {}

  OrderedJson AppLogin(const std::string& user, const std::string& pass) override {
    return ToJson(client_.AppLogin(user, pass));
  }
  OrderedJson AccountInfo(const std::string& user) override {
    return ToJson(client_.AccountInfo(user));
  }
  void SetToken(const std::string& token) override { client_.SetToken(token); }
  void Logout() override { client_.Logout(); }
  OrderedJson FetchServers() override {
    auto servers = app::FetchServers(client_);
    if (!servers) return nullptr;
    OrderedJson list = OrderedJson::array();
    for (const auto& s : *servers) list.push_back(ToJson(s));
    return list;
  }
  std::map<std::string, std::int64_t> ProbeServers(const std::string& hosts) override {
    return app::ProbeServers(hosts);
  }
  std::string PickBest(const std::string& hosts) override { return app::PickBest(hosts); }
  bool SaveSecret(const std::string& name, const std::string& value) override {
    return secrets_.SaveSecret(name, value);
  }
  std::string LoadSecret(const std::string& name) override { return secrets_.LoadSecret(name); }
  void ClearSecrets() override { secrets_.ClearSecrets(); }
  engine::StrapKeyPair loadOrInitSTRAP() override { return secrets_.loadOrInitSTRAP(); }

 private:
  AccountClient client_;
  SecretStore secrets_;
};

}  // namespace

std::unique_ptr<AccountLink> NewAccountLink(std::unique_ptr<HttpClient> http,
                                            std::unique_ptr<Sealer> sealer,
                                            const std::filesystem::path& dataFolder) {
  return std::make_unique<ServiceAccount>(std::move(http), std::move(sealer), dataFolder);
}

std::unique_ptr<AccountLink> NoAccountLink() { return std::make_unique<NoAccount>(); }

}  // namespace hushway::app
