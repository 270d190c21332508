#include "engine/engine.h"

#include <fmt/format.h>

#include "core/log.h"
#include "engine/auth.h"
#include "engine/net/resolve.h"
#include "engine/net/socket_addr.h"
#include "engine/net/tcp_conn.h"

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
  // The new gateway's address is found here, on the caller's task, as a dial finds it: the
  // name's addresses of both families race with staggered starts, and the first to take a
  // connection on the port is the one the host route and the reconnects use. A name that does
  // not resolve, or whose addresses all fail, leaves the session as it is.
  auto [host, sni] = hostAndSNI(server);
  auto parts = net::SplitHostPort(host);
  if (!parts) return std::unexpected(parts.error());
  const auto port = net::SocketAddr::Parse(net::JoinHostPort("0.0.0.0", parts->port));
  if (!port) return core::Fail(fmt::format("invalid port {}", parts->port));
  const core::Duration limit = lc_.Recovery().resolveLimit;
  const auto start = std::chrono::steady_clock::now();
  auto addrs = net::Resolve(parts->host, limit);
  if (!addrs || addrs->empty()) return core::Fail(fmt::format("can't resolve {}", parts->host));
  // No gateway is tried for a session that is not there; the command checks again.
  if (lc_.SnapshotCopy().State != kConnected) return core::Fail("not connected");
  const core::Duration left = limit - (std::chrono::steady_clock::now() - start);
  auto answered = net::DialFirst(*addrs, port->port, left);
  const auto remote = answered ? (*answered)->RemoteAddr() : std::nullopt;
  if (!remote) {
    core::logf("switch: {}: {}", parts->host,
               answered ? "no remote address" : answered.error().text());
    return core::Fail(fmt::format("can't reach {}", parts->host));
  }
  (*answered)->Close();
  return lc_.Call<core::Status>(SwitchServerCmd{server, host, sni, remote->ip, parts->port, {}});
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
