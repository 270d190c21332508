#include "app/account_link.h"

#include <string_view>
#include <vector>

namespace hushway::app {
namespace {

using core::json::OrderedJson;

std::vector<std::string> SplitHosts(std::string_view hosts) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= hosts.size()) {
    const std::size_t comma = std::min(hosts.find(',', start), hosts.size());
    std::string_view piece = hosts.substr(start, comma - start);
    const auto first = piece.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(" \t\r\n") - first + 1);
      out.emplace_back(piece);
    }
    start = comma + 1;
  }
  return out;
}

class NoAccount final : public AccountLink {
 public:
  OrderedJson AppLogin(const std::string&, const std::string&) override {
    return {{"ok", false}, {"active", false}, {"error", "unreachable"}};
  }
  OrderedJson AccountInfo(const std::string&) override {
    return {{"found", false},   {"tier", ""},          {"active", false},
            {"status", ""},     {"plan", ""},          {"period_end", ""},
            {"next_billing_date", ""}, {"subscription_status", 0}, {"account_status", ""}};
  }
  void SetToken(const std::string&) override {}
  void Logout() override {}
  OrderedJson FetchServers() override { return nullptr; }
  std::map<std::string, std::int64_t> ProbeServers(const std::string& hosts) override {
    std::map<std::string, std::int64_t> out;
    for (const auto& h : SplitHosts(hosts)) out[h] = -1;
    return out;
  }
  std::string PickBest(const std::string& hosts) override {
    const auto list = SplitHosts(hosts);
    return list.empty() ? "" : list.front();
  }
  bool SaveSecret(const std::string&, const std::string&) override { return false; }
  std::string LoadSecret(const std::string&) override { return ""; }
  void ClearSecrets() override {}
  engine::StrapKeyPair loadOrInitSTRAP() override { return engine::STRAPKeys(); }
};

}  // namespace

std::unique_ptr<AccountLink> NoAccountLink() { return std::make_unique<NoAccount>(); }

}  // namespace hushway::app
