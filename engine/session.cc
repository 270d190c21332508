// How a session comes up and goes down: Connect, the shared establishSession, token
// resumption, Disconnect and the one teardown routine.
#include <utility>

#include "core/log.h"
#include "core/task.h"
#include "engine/auth.h"
#include "engine/cstp.h"
#include "engine/engine.h"

namespace hushway::engine {
namespace {

clientID SessionClientID() {
  const StrapKeyPair keys = STRAPKeys();
  return clientID{std::string(kUserAgent), keys.pubkey, keys.dhPubkey};
}

core::Error Cancelled() { return core::Error("cancelled", core::ErrorKind::kCancelled); }

}  // namespace

bool Engine::wanted(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  return generation == gen_ && !userStop_;
}

void Engine::abandonStream(net::Conn& stream) {
  stream.SetWriteDeadline(net::After(std::chrono::seconds(2)));
  (void)writeFrame(stream, frameDisconnect, {});
  (void)stream.Close();
}

core::Status Engine::Connect(const std::string& server, const std::string& user,
                             const std::string& pass, const std::string& tier,
                             const std::string& proto) {
  std::uint64_t generation = 0;
  bool leftover = false;
  std::string token;
  {
    std::unique_lock lock(mu_);
    // A session being torn down still holds the adapter and the filters: the new one starts
    // once they are gone, so nothing of the old teardown can reach it.
    teardownDone_.wait(lock, [this] { return !stopping_; });
    const std::string state = snap_.State;
    if (state == kConnected || state == kConnecting || state == kReconnecting) {
      return core::Fail("already " + state);
    }
    auto [host, sni] = hostAndSNI(server);
    cr_ = connCreds{server, user, pass, tier, proto, host, sni, ""};
    userStop_ = false;
    lastToken_.clear();
    token = std::exchange(resumeToken_, "");
    generation = ++gen_;
    netPending_.reset();
    leftover = dev_ != nullptr || router_ != nullptr;
    snap_ = engine::Snapshot{};
    snap_.State = kConnecting;
    snap_.Endpoint = server;
    snap_.Tier = tier;
  }
  // A session that ended with the kill switch holding left its adapter and filters.
  if (leftover) fullTeardown();
  emit();

  const connCreds creds = getCreds();
  auto session = establishSession(token, creds);
  if (!wanted(generation)) {
    if (session) abandonStream(*session->stream.conn);
    return core::Fail(Cancelled());
  }
  if (!session) {
    const bool rejected = session.error().Is(core::ErrorKind::kLoginRejected);
    finish(generation, session.error().text(), rejected ? "login_rejected" : "", false);
    return std::unexpected(session.error());
  }
  return installSession(generation, std::move(*session), creds);
}

core::Status Engine::installSession(std::uint64_t generation, Established session,
                                    const connCreds& creds) {
  std::shared_ptr<net::Conn> stream = std::move(session.stream.conn);
  const TunnelConfig& config = session.config;

  auto made = platform_.newDevice ? platform_.newDevice("Hushway", config.MTU)
                                  : core::Result<std::unique_ptr<Device>>(
                                        core::Fail("no adapter on this platform"));
  if (!made) {
    (void)stream->Close();
    const core::Error e = core::Error::Wrap("adapter error: ", made.error());
    finish(generation, e.text(), "", false);
    return core::Fail(e);
  }
  std::shared_ptr<Device> dev = std::move(*made);
  // Until this attempt installs itself it writes nothing of the engine's but this, and only
  // while it is still wanted: a newer session's state is not its to touch.
  {
    std::lock_guard lock(mu_);
    if (generation == gen_ && !userStop_) attemptDev_ = dev;  // its own changes are no news
  }
  core::ScopeExit forget([this, &dev] {
    std::lock_guard lock(mu_);
    if (attemptDev_ == dev) attemptDev_.reset();
  });
  std::shared_ptr<Router> router = platform_.newRouter();

  std::optional<net::SocketAddr> remote = stream->RemoteAddr();
  std::optional<core::IPAddr> serverIP;
  if (remote) serverIP = remote->ip;

  const DNSChoice dns = chooseDNS(config.DNS, session.profile);
  const std::vector<core::IPAddr>& resolvers = dns.resolvers;
  if (auto st = router->Configure(*dev, config, resolvers, serverIP); !st) {
    (void)dev->Close();
    (void)stream->Close();
    const core::Error e = core::Error::Wrap("routing error: ", st.error());
    finish(generation, e.text(), "", false);
    return core::Fail(e);
  }
  // A cancelled attempt must not touch the filters: a newer session may own them by now.
  applyFirewall(router, resolvers, [this, generation] { return generation == gen_ && !userStop_; });

  std::shared_ptr<core::StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    if (generation == gen_ && !userStop_) {
      // Reconnects dial the address that answered instead of the name, and resume with the
      // token this session came up with, from a login or a resumption alike.
      if (remote) cr_.dialAddr = remote->ToString();
      lastToken_ = session.token;
      recordDNSLocked(dns);
      rx_ = 0;
      tx_ = 0;
      conn_ = stream;
      dev_ = dev;
      router_ = router;
      stop = std::make_shared<core::StopSignal>();
      stop_ = stop;
      recordConnectedLocked(config, serverIP);
    }
  }
  if (!stop) {
    // Overtaken after the adapter was made: remove what this attempt built.
    abandonStream(*stream);
    teardownRouter(*router);
    (void)dev->Close();
    return core::Fail(Cancelled());
  }
  if (!runTunnel(stream, std::move(session.stream.reader), dev, stop)) {
    return core::Fail(Cancelled());  // a Disconnect came in between and took it all down
  }
  startUpstream(dev);
  startStats(stop);
  announceConnected();
  launchQUIC(creds.host, creds.sni, session.token, creds.proto, session.profile, serverIP);
  return {};
}

void Engine::announceConnected() {
  std::optional<std::string> change;
  {
    std::unique_lock lock(mu_);
    change = std::exchange(netPending_, std::nullopt);
    publish(lock);
  }
  // The network changed while the session was coming up: its stream may already be dead.
  if (change) onNetworkChange(*change);
}

void Engine::teardownRouter(Router& router) {
  std::lock_guard pair(fwMu_);
  if (auto st = router.Teardown(); !st) core::logf("teardown: {}", st.error().text());
}

core::Result<Established> Engine::establishSession(const std::string& token,
                                                   const connCreds& creds) {
  if (!token.empty()) {
    auto resumed = resumeSession(token, creds);
    if (resumed) {
      resumed->token = token;
      return resumed;
    }
    core::dbgf("session: resumption refused ({}), logging in", resumed.error().text());
  }
  if (!dialer_) return core::Fail("can't reach the server");
  auto conn = dialer_->Dial(creds.dialTarget(), creds.sni);
  if (!conn) {
    core::logf("session: dial {}: {}", creds.dialTarget(), conn.error().text());
    return core::Fail("can't reach the server");
  }
  GatewayStream stream = GatewayStream::Wrap(std::move(*conn));
  const clientID id = SessionClientID();
  auto newToken = cstpAuth(*stream.conn, *stream.reader, id, creds.sni, creds.user, creds.pass);
  if (!newToken) {
    (void)stream.conn->Close();
    return std::unexpected(newToken.error());
  }
  auto negotiated = negotiateTunnel(stream, *dialer_, creds.dialTarget(), creds.sni, id,
                                    *newToken);
  if (!negotiated) {
    (void)stream.conn->Close();
    return std::unexpected(negotiated.error());
  }
  return Established{std::move(stream), *newToken, std::move(negotiated->profile),
                     std::move(negotiated->config)};
}

core::Result<Established> Engine::resumeSession(const std::string& token,
                                                const connCreds& creds) {
  if (!dialer_) return core::Fail("can't reach the server");
  auto conn = dialer_->Dial(creds.dialTarget(), creds.sni);
  if (!conn) return std::unexpected(conn.error());
  GatewayStream stream = GatewayStream::Wrap(std::move(*conn));
  auto negotiated = negotiateTunnel(stream, *dialer_, creds.dialTarget(), creds.sni,
                                    SessionClientID(), token);
  if (!negotiated) {
    (void)stream.conn->Close();
    return std::unexpected(negotiated.error());
  }
  return Established{std::move(stream), token, std::move(negotiated->profile),
                     std::move(negotiated->config)};
}

void Engine::SetResumeToken(std::string token) {
  std::lock_guard lock(mu_);
  resumeToken_ = std::move(token);
}

void Engine::Disconnect() {
  ControlSender sendCtl;
  std::shared_ptr<core::SignalQueue> wake;
  {
    std::lock_guard lock(mu_);
    userStop_ = true;
    ++gen_;
    netPending_.reset();
    sendCtl = sendCtl_;
    wake = wake_;
  }
  // A reconnect loop asleep in its backoff would otherwise notice the stop only after the wait.
  if (wake) wake->TryPut();
  if (sendCtl) (void)sendCtl(frameDisconnect, {});
  fullTeardown();
  std::unique_lock lock(mu_);
  // A Connect that came after this call has started a session of its own: its state stands.
  if (!userStop_) return;
  snap_.State = kDisconnected;
  snap_.Error.clear();
  snap_.Reason.clear();
  publish(lock);
}

void Engine::recordConnectedLocked(const TunnelConfig& config,
                                   const std::optional<core::IPAddr>& serverIP) {
  snap_.State = kConnected;
  snap_.AssignedIP = config.Address ? config.Address->ToString() : "";
  snap_.ServerIP = serverIP ? serverIP->ToString() : "";
  snap_.Protocol = "TCP";
  if (!config.Tier.empty()) snap_.Tier = config.Tier;
  snap_.RateDownBps = config.RateDownBps;
  snap_.RateUpBps = config.RateUpBps;
  snap_.MaxDevices = config.MaxDevices;
}

void Engine::fullTeardown(std::optional<std::uint64_t> generation) {
  TransportStop t;
  std::shared_ptr<Device> dev;
  std::shared_ptr<Router> router;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      teardownDone_.wait(lock, [this] { return !stopping_; });
      return;
    }
    if (generation && *generation != gen_) return;
    stopping_ = true;
    t = takeTransportLocked();
    // Raised under the lock, so a transport being started sees it (runTunnel).
    if (t.stop) t.stop->Signal();
    dev = std::exchange(dev_, nullptr);
    router = std::exchange(router_, nullptr);
    snap_.Blocking = false;
    snap_.Firewall.clear();
    snap_.AdBlock.clear();
    fwDNS_.clear();
  }
  // The order matters: tasks told to stop, then the system state, then what they block on.
  if (t.quicStop) (*t.quicStop)();
  if (router) teardownRouter(*router);
  if (dev) (void)dev->Close();
  if (t.conn) (void)t.conn->Close();
  wg_.Wait();
  devWg_.Wait();
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  teardownDone_.notify_all();
}

}  // namespace hushway::engine
