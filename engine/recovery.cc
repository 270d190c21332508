// Drop recovery: what happens when a transport fails, the reconnect loop with its backoff and
// budget, giving up, re-attaching a new transport to the same adapter, the operations that
// rebuild the transport on purpose (renew, retry, switch server) and the reaction to changes
// of the computer's network.
//
// Every reconnect loop belongs to the generation of the session it repairs (gen_ at the time
// it was started). Disconnect and Connect bump gen_, so a loop that is still dialling when
// the user ends the session, or starts a new one, finds its generation gone and leaves: it
// never attaches its stream to a later session, never publishes over it and never tears it
// down. Its reconnecting_ mark counts only while its generation is current.
#include <algorithm>
#include <random>
#include <utility>

#include "core/log.h"
#include "core/task.h"
#include "engine/cstp.h"
#include "engine/engine.h"
#include "engine/net/resolve.h"
#include "engine/net/socket_addr.h"

namespace hushway::engine {
namespace {

using std::chrono::seconds;

// Stands in when the configured limit is zero or negative.
constexpr core::Duration kDefaultBudget = seconds(300);
constexpr core::Duration kFirstCeiling = seconds(1);
// Doubling from one second gives 1, 2, 4, 8 and 16; the next step, 32, is cut to this limit.
constexpr core::Duration kCeilingLimit = seconds(30);

constexpr const char* kBlockedSuffix = " — traffic blocked (kill switch)";

}  // namespace

// Both ends are included, so a wait of zero is possible. The ceiling must not be negative, because
// the distribution needs its lower bound not to exceed its upper one. Each thread has its own
// generator, so no lock is needed.
core::Duration uniformJitter(core::Duration ceiling) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<core::Duration::rep> pick(0, ceiling.count());
  return core::Duration(pick(rng));
}

// A loop that is already running keeps the copy it took at its start. The network-change and
// switch code read their values afresh on each call.
void Engine::setRecovery(RecoveryOptions options) {
  std::lock_guard lock(mu_);
  recovery_ = std::move(options);
}

bool Engine::reconnectBusy() const { return reconnecting_ && reconnectGen_ == gen_; }

// Call with mu_ held, in the same locked section as the reconnectBusy() test, so that two callers
// cannot both pass the test and start two loops. The generation stays as it is: the loop repairs
// the present session and does not begin a new one.
std::uint64_t Engine::beginReconnect() {
  reconnecting_ = true;
  reconnectGen_ = gen_;
  return gen_;
}

// Call with mu_ held. It is also false while a teardown runs, even if the generation has not
// changed.
bool Engine::current(std::uint64_t generation) const {
  return generation == gen_ && !userStop_ && !stopping_;
}

void Engine::startReconnect(const std::string& reason, std::uint64_t generation) {
  tasks_.Add(1);
  if (core::Go("reconnect", tasks_, [this, reason, generation] { reconnectLoop(reason, generation); })) {
    return;
  }
  // With no task running, nothing else would clear the mark, and later drops, renewals and retries
  // of this generation would be refused as busy.
  std::lock_guard lock(mu_);
  if (reconnectGen_ == generation) reconnecting_ = false;
}

// Several tasks may report the same failure. With reconnecting on, the first report sets the mark
// under the lock and the later ones return at the test.
void Engine::onDrop(const std::string& cause) {
  bool reconnect = false;
  bool killSwitch = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // A teardown or a reconnect causes drops of its own (reads failing on closed streams).
    if (userStop_ || stopping_ || reconnectBusy() || snap_.State != kConnected) return;
    reconnect = reconnectOn_;
    killSwitch = killSwitchOn_;
    generation = reconnect ? beginReconnect() : gen_;
  }
  core::logf("drop: {}", cause);
  if (reconnect) {
    startReconnect(cause, generation);
    return;
  }
  // Always on a task of its own: the reporter may be a task that the stop waits for.
  tasks_.Add(1);
  core::Go("drop", tasks_, [this, cause, killSwitch, generation] {
    if (killSwitch) {
      // Leaves dev_ and router_ in place, so traffic stays held; they and the Blocking flag set by
      // finish are what Retry requires.
      softStopTransport(generation);
      finish(generation, std::string("connection lost") + kBlockedSuffix, "", true);
    } else {
      fullTeardown(generation);
      finish(generation, cause, "", false);
    }
  });
}

// Publishes the end of a session as an error. Blocking is raised here but not lowered:
// fullTeardown and Retry do that.
void Engine::finish(std::uint64_t generation, const std::string& error, const std::string& reason,
                    bool blocking) {
  std::unique_lock lock(mu_);
  // A newer Connect or a Disconnect has taken over: its state is the one to keep.
  if (generation != gen_ || userStop_) return;
  snap_.State = kError;
  snap_.Error = error;
  snap_.Reason = reason;
  if (blocking) snap_.Blocking = true;
  publish(lock);
}

// Stops the old transport, then waits and dials in turn until a stream is attached, the login is
// rejected, the budget runs out or the generation is no longer current. A wait comes before the
// first attempt too.
void Engine::reconnectLoop(const std::string& reason, std::uint64_t generation) {
  auto wake = std::make_shared<core::SignalQueue>();
  RecoveryOptions opt;
  {
    std::lock_guard lock(mu_);
    wake_ = wake;
    opt = recovery_;
  }
  // Runs at every return. Both fields are compared first, because a loop of a later generation may
  // have put its own mark and wake queue there by then.
  core::ScopeExit leave([this, &wake, generation] {
    std::lock_guard lock(mu_);
    if (reconnectGen_ == generation) reconnecting_ = false;
    if (wake_ == wake) wake_ = nullptr;
  });
  core::Clock& clock = opt.clock != nullptr ? *opt.clock : core::SystemClock();
  const auto jitter = opt.jitter ? opt.jitter : uniformJitter;

  // Must come before the new stream is attached: it waits for the old tunnel's tasks, which would
  // otherwise run beside the new ones.
  softStopTransport(generation);
  core::Duration budget;
  {
    std::unique_lock lock(mu_);
    if (!current(generation)) return;
    snap_.State = kReconnecting;
    snap_.Error = reason;
    snap_.Reason.clear();
    budget = reconnectMax_;
    publish(lock);
  }
  // Copied once for the whole loop. Retry and SwitchServer therefore store their changes before
  // they start it, and credentials stored later wait for the next loop.
  const connCreds creds = getCreds();
  if (budget <= core::Duration::zero()) budget = kDefaultBudget;
  // A fixed point in time, so slow dials use up the budget as well as the waits.
  const core::TimePoint deadline = clock.Now() + budget;
  core::Duration ceiling = kFirstCeiling;

  while (true) {
    if (!stillWanted(generation)) return;
    const core::TimePoint now = clock.Now();
    if (now >= deadline) {
      giveUp("reconnect failed", "", generation);
      return;
    }
    // The last wait is cut to what is left. With a 10 s budget, full-length waits and attempts
    // that fail at once, the dials come at 1, 3 and 7 s; the next wait shrinks from 8 to 3 s, and
    // after the dial at 10 s the loop gives up.
    const core::Duration wait = std::min(jitter(ceiling), deadline - now);
    // True means a wake ended the wait. The ceiling returns to 1 s and the next line doubles it,
    // so a loop woken from an 8 s wait dials now and, if that fails, waits up to 2 s.
    if (clock.WaitUntil(now + wait, wake.get())) ceiling = kFirstCeiling;
    if (ceiling < kCeilingLimit) ceiling = std::min(ceiling * 2, kCeilingLimit);
    // Disconnect also uses the wake queue, so a wait that ended early may mean stop and not dial.
    if (!stillWanted(generation)) return;

    refreshServerRoute("reconnect");
    // A remembered token is tried first and a refusal falls back to a login within the same
    // attempt. An empty token goes straight to the login.
    auto session = establishSession(getLastToken(), creds);
    if (!session) {
      core::logf("reconnect attempt failed: {}", session.error().text());
      // Further attempts would send the same credentials, so the loop ends here whatever budget is
      // left.
      if (session.error().Is(core::ErrorKind::kLoginRejected)) {
        giveUp(session.error().text(), "login_rejected", generation);
        return;
      }
      continue;
    }
    // A reference is kept here so the stream can still be closed when reattachTransport returns
    // false.
    std::shared_ptr<net::Conn> stream = std::move(session->stream.conn);
    if (reattachTransport(stream, std::move(session->stream.reader), *session, creds, generation)) {
      core::logf("reconnected");
    } else {
      // The session was ended or replaced while this attempt was dialling.
      (void)stream->Close();
    }
    return;
  }
}

bool Engine::stillWanted(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  return current(generation);
}

// The router is called outside mu_; the copied pointer keeps it alive if a teardown drops router_
// meanwhile. With no router, or one that is not a serverRouter, the cast gives null and nothing
// happens. A failure is logged and the caller carries on.
void Engine::refreshServerRoute(const char* area) {
  std::shared_ptr<Router> router;
  {
    std::lock_guard lock(mu_);
    router = router_;
  }
  if (auto* sr = dynamic_cast<serverRouter*>(router.get())) {
    if (auto st = sr->RefreshServerRoute(); !st) {
      core::dbgf("{}: refresh server route: {}", area, st.error().text());
    }
  }
}

void Engine::giveUp(const std::string& message, const std::string& reason,
                    std::uint64_t generation) {
  bool killSwitch = false;
  {
    std::lock_guard lock(mu_);
    // Cleared before finish publishes the error, so that a Retry made in answer to it is not
    // refused as busy.
    if (reconnectGen_ == generation) reconnecting_ = false;
    if (generation != gen_ || userStop_) return;
    killSwitch = killSwitchOn_;
  }
  if (killSwitch) {
    // The transport is already stopped; adapter, routes, resolvers and filters hold traffic.
    finish(generation, message + kBlockedSuffix, reason, true);
    return;
  }
  fullTeardown(generation);
  finish(generation, message, reason, false);
}

// Call with mu_ held. The handles are moved out, so one caller gets to stop them and a second
// finds nulls. The senders are cleared with them, so later code cannot pick up one that belongs to
// the old stream.
Engine::TransportStop Engine::takeTransportLocked() {
  TransportStop t{std::exchange(stop_, nullptr), std::exchange(conn_, nullptr),
                  std::exchange(quicStop_, nullptr)};
  sendCtl_ = nullptr;
  up_ = nullptr;
  tcpUp_ = nullptr;
  return t;
}

// Ends the transport but keeps the adapter and router, unlike fullTeardown. The wait is made
// without mu_, so tasks that need the lock can finish. A task counted in wg_ must not call this,
// as it would wait for itself.
void Engine::softStopTransport(std::uint64_t generation) {
  TransportStop t;
  {
    std::lock_guard lock(mu_);
    if (!current(generation)) return;
    t = takeTransportLocked();
  }
  if (t.quicStop) (*t.quicStop)();
  if (t.stop) t.stop->Signal();
  if (t.conn) (void)t.conn->Close();
  wg_.Wait();
}

// Puts a new stream under the existing adapter. False means the session was ended or replaced on
// the way, and the caller then closes the stream.
bool Engine::reattachTransport(std::shared_ptr<net::Conn> stream,
                               std::unique_ptr<net::BufferedReader> reader,
                               const Established& session, const connCreds& creds,
                               std::uint64_t generation) {
  std::shared_ptr<Device> dev;
  std::shared_ptr<Router> router;
  std::string assigned;
  {
    std::lock_guard lock(mu_);
    if (!current(generation) || !dev_ || !router_) return false;
    dev = dev_;
    router = router_;
    assigned = snap_.AssignedIP;
  }
  const TunnelConfig& config = session.config;
  const std::string address = config.Address ? config.Address->ToString() : "";
  std::optional<core::IPAddr> serverIP;
  if (auto remote = stream->RemoteAddr()) serverIP = remote->ip;

  const DNSChoice dns = chooseDNS(config.DNS, session.profile);
  const std::vector<core::IPAddr>& resolvers = dns.resolvers;
  // Reads gen_ and router_ without locking, so it has to be called with mu_ held. It keeps a late
  // attempt from changing filters that now belong to another session.
  const RouterOwned owned = [this, router, generation] {
    return current(generation) && router_ == router;
  };
  // A new address needs the whole router setup again. With the same address, only changed
  // resolvers are set. If neither changed, routes and filters stay untouched.
  if (!address.empty() && address != assigned) {
    (void)router->Configure(*dev, config, resolvers, serverIP);
    applyFirewall(router, resolvers, owned);
  } else if (!sameIPs(resolvers, firewallDNS())) {
    if (auto* ds = dynamic_cast<dnsSetter*>(router.get())) (void)ds->SetDNS(resolvers);
    applyFirewall(router, resolvers, owned);
  }

  auto stop = std::make_shared<core::StopSignal>();
  {
    std::lock_guard lock(mu_);
    // Checked again: a Disconnect may have come while the router was being set up.
    if (!current(generation) || dev_ != dev) return false;
    lastToken_ = session.token;
    recordDNSLocked(dns);
    rx_ = 0;
    tx_ = 0;
    // Stored under the same lock as the test above, so a Disconnect that comes after it finds both
    // and stops them.
    conn_ = stream;
    stop_ = stop;
    recordConnectedLocked(config, serverIP);
    snap_.Error.clear();
    snap_.Reason.clear();
    snap_.Endpoint = creds.server;
  }
  if (!runTunnel(stream, std::move(reader), dev, stop)) return false;
  startStats(stop);
  // Sent after runTunnel has succeeded, so an attempt cut short by a Disconnect is not announced
  // here as connected.
  emit();
  launchQUIC(creds.host, creds.sni, session.token, creds.proto, session.profile, serverIP);
  return true;
}

void Engine::Renew() {
  ControlSender sendCtl;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (snap_.State != kConnected || reconnectBusy() || stopping_ || userStop_) return;
    generation = beginReconnect();
    lastToken_.clear();  // log in afresh instead of resuming
    sendCtl = sendCtl_;
  }
  // The mark is already set, so if the server answers by closing the stream, onDrop ignores the
  // failed read.
  if (sendCtl) (void)sendCtl(frameDisconnect, {});
  startReconnect("renewing session", generation);
}

// The new values are stored even when Renew finds nothing to renew, and then serve the next loop.
// An empty tier keeps the present one.
void Engine::RenewWith(const std::string& user, const std::string& pass, const std::string& tier) {
  {
    std::lock_guard lock(mu_);
    cr_.user = user;
    cr_.pass = pass;
    if (!tier.empty()) {
      cr_.tier = tier;
      snap_.Tier = tier;
    }
  }
  Renew();
}

// Works only from a session that ended with traffic blocked, whose adapter and router are still
// there to reuse. True means the retry was accepted, not that it connected. With an empty user the
// stored name and password both stay, and pass is ignored.
bool Engine::Retry(const std::string& user, const std::string& pass) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (!snap_.Blocking || !dev_ || !router_ || reconnectBusy() || stopping_) return false;
    if (!user.empty()) {
      cr_.user = user;
      cr_.pass = pass;
    }
    userStop_ = false;
    generation = beginReconnect();
    lastToken_.clear();
    snap_.Blocking = false;
  }
  startReconnect("retrying", generation);
  return true;
}

// Resolves the name first, without the lock and with the old session still up, so a failure there
// changes nothing. The state is tested afterwards, because it may change during the lookup.
// Success means the switch has begun; its outcome shows in the published state.
core::Status Engine::SwitchServer(const std::string& server) {
  auto [host, sni] = hostAndSNI(server);
  auto parts = net::SplitHostPort(host);
  if (!parts) return std::unexpected(parts.error());
  core::Duration limit;
  {
    std::lock_guard lock(mu_);
    limit = recovery_.resolveLimit;
  }
  auto addrs = net::Resolve(parts->host, limit, net::Family::kIPv4);
  if (!addrs || addrs->empty()) return core::Fail(fmt::format("can't resolve {}", parts->host));
  const core::IPAddr address = addrs->front();

  std::shared_ptr<Router> router;
  ControlSender sendCtl;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (snap_.State != kConnected || reconnectBusy() || stopping_ || userStop_) {
      return core::Fail("not connected");
    }
    generation = beginReconnect();
    lastToken_.clear();
    cr_.server = server;
    cr_.host = host;
    cr_.sni = sni;
    // Replaced together with the host, since it may still hold the address at which the previous
    // server answered.
    cr_.dialAddr = net::JoinHostPort(address.ToString(), parts->port);
    router = router_;
    sendCtl = sendCtl_;
  }
  if (sendCtl) (void)sendCtl(frameDisconnect, {});
  if (auto* sr = dynamic_cast<serverRouter*>(router.get())) {
    // Set before the loop starts, so the route is there for its first dial. A failure is logged
    // and the switch goes on.
    if (auto st = sr->SetServerRoute(address); !st) {
      core::logf("switch: server route: {}", st.error().text());
    }
  }
  startReconnect("switching server", generation);
  return {};
}

// The first change starts the timer and later ones do not extend it. With a debounce of 1500 ms,
// changes at 0, 400 and 900 ms give one action at 1500 ms, with the reason of the first.
void Engine::NetworkChanged(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (netKick_) return;  // one action is pending already; it keeps its own reason
  core::Clock& clock = recovery_.clock != nullptr ? *recovery_.clock : core::SystemClock();
  // Counted before the start, because the callback may call Done before Start has returned. If no
  // timer starts, the last line takes the count back.
  tasks_.Add(1);
  netKick_ = core::OneShotTimer::Start(clock, recovery_.debounce, [this, reason] {
    core::ScopeExit done([this] { tasks_.Done(); });
    {
      std::lock_guard inner(mu_);
      // Cleared before acting, so a change that arrives during the action starts a timer of its
      // own. As NetworkChanged holds mu_ across the start, a callback that fires at once waits
      // here until netKick_ has been assigned.
      netKick_ = nullptr;
    }
    onNetworkChange(reason);
  });
  if (!netKick_) tasks_.Done();
}

void Engine::onNetworkChange(const std::string& reason) {
  std::string state;
  std::shared_ptr<net::Conn> conn;
  ControlSender sendCtl;
  std::shared_ptr<core::SignalQueue> wake;
  core::Duration probe;
  {
    std::lock_guard lock(mu_);
    state = snap_.State;
    // Stored in the locked section that read the state. The session becomes connected under the
    // same lock, and announceConnected collects the reason after that, so the change is not lost
    // in between.
    if (state == kConnecting) netPending_ = reason;
    conn = conn_;
    sendCtl = sendCtl_;
    wake = wake_;
    probe = recovery_.probe;
  }
  if (state == kConnecting) {
    core::dbgf("network change ({}): probing once the session is up", reason);
    return;
  }
  if (state == kReconnecting && wake) {
    core::dbgf("network change ({}): retrying now", reason);
    (void)wake->TryPut();
    return;
  }
  if (state != kConnected || !conn || !sendCtl) return;
  // Comes before the probe, which has to reach the server over this route.
  refreshServerRoute("network change");
  core::dbgf("network change ({}): probing the tunnel", reason);
  // Any frame within the probe time puts the downstream task back on its usual deadline;
  // none and its read fails, which is a drop like any other.
  conn->SetReadDeadline(net::After(probe));
  (void)sendCtl(frameDPDRequest, {});
}

bool Engine::OwnsInterface(std::uint64_t luid) {
  std::shared_ptr<Device> devs[2];
  {
    std::lock_guard lock(mu_);
    devs[0] = dev_;
    // Covers an adapter that installSession is still setting up and has not yet stored in dev_.
    devs[1] = attemptDev_;
  }
  return std::any_of(std::begin(devs), std::end(devs), [luid](const auto& dev) {
    auto* lp = dynamic_cast<luidProvider*>(dev.get());
    return lp != nullptr && lp->LUID() == luid;
  });
}

bool Engine::OwnsInterfaceName(const std::string& name) {
  // An empty name identifies no adapter, so it must not match one that reports an empty name
  // itself.
  if (name.empty()) return false;
  std::shared_ptr<Device> devs[2];
  {
    std::lock_guard lock(mu_);
    devs[0] = dev_;
    devs[1] = attemptDev_;
  }
  return std::any_of(std::begin(devs), std::end(devs),
                     [&name](const auto& dev) { return dev && dev->Name() == name; });
}

}  // namespace hushway::engine
