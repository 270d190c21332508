#include "engine/engine.h"

#include <fmt/format.h>

#include "core/log.h"
#include "engine/auth.h"
#include "engine/net/resolve.h"
#include "engine/net/socket_addr.h"

namespace hushway::engine {

Engine::Engine(std::unique_ptr<Dialer> dialer, Config cfg, PumpTimings timings,
               Platform platform)
    : lc_(std::move(dialer), std::move(cfg), timings, std::move(platform)) {}

Engine::~Engine() = default;

engine::Snapshot Engine::Snapshot() { return lc_.SnapshotCopy(); }

void Engine::SetOnUpdate(Observer observer) { lc_.SetObserver(std::move(observer)); }

void Engine::SetTier(const std::string& tier) { lc_.Call<Done>(SetTierCmd{tier, {}}); }

void Engine::SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) {
  lc_.Call<Done>(SetPolicyCmd{reconnect, budget, killSwitch, {}});
}

core::Status Engine::Connect(const std::string& server, const std::string& user,
                             const std::string& pass, const std::string& tier,
                             const std::string& proto) {
  return lc_.Call<core::Status>(ConnectCmd{server, user, pass, tier, proto, {}});
}

void Engine::SetResumeToken(std::string token) {
  lc_.Call<Done>(SetResumeTokenCmd{std::move(token), {}});
}

void Engine::Disconnect() { lc_.Call<Done>(DisconnectCmd{}); }

void Engine::SetDNS(const std::vector<core::IPAddr>& resolvers) {
  lc_.Call<Done>(SetDNSCmd{resolvers, {}});
}

void Engine::SetBlockAds(bool on) { lc_.Call<Done>(SetBlockAdsCmd{on, {}}); }

void Engine::SetAllowLAN(bool allow) { lc_.Call<Done>(SetAllowLANCmd{allow, {}}); }

void Engine::Renew() { lc_.Call<Done>(RenewCmd{}); }

void Engine::RenewWith(const std::string& user, const std::string& pass,
                       const std::string& tier) {
  lc_.Call<Done>(RenewCmd{RenewCmd::Creds{user, pass, tier}, {}});
}

bool Engine::Retry(const std::string& user, const std::string& pass) {
  return lc_.Call<bool>(RetryCmd{user, pass, {}});
}

core::Status Engine::SwitchServer(const std::string& server) {
  // The name is resolved here, on the caller's task: a name that does not resolve leaves the
  // session as it is.
  auto [host, sni] = hostAndSNI(server);
  auto parts = net::SplitHostPort(host);
  if (!parts) return std::unexpected(parts.error());
  auto addrs = net::Resolve(parts->host, lc_.Recovery().resolveLimit, net::Family::kIPv4);
  if (!addrs || addrs->empty()) return core::Fail(fmt::format("can't resolve {}", parts->host));
  return lc_.Call<core::Status>(
      SwitchServerCmd{server, host, sni, addrs->front(), parts->port, {}});
}

void Engine::SetDebug(bool on) { core::SetDebug(on); }

void Engine::SetIdentity(const std::string& pub, const std::string& dh) { UseSTRAPKeys({pub, dh}); }

void Engine::NetworkChanged(const std::string& reason) { debounce_.Kick(reason); }

bool Engine::OwnsInterface(std::uint64_t luid) {
  return lc_.OwnsAdapter([luid](Device& dev) {
    auto* lp = dynamic_cast<luidProvider*>(&dev);
    return lp != nullptr && lp->LUID() == luid;
  });
}

bool Engine::OwnsInterfaceName(const std::string& name) {
  if (name.empty()) return false;
  return lc_.OwnsAdapter([&name](Device& dev) { return dev.Name() == name; });
}

}  // namespace hushway::engine
