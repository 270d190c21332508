#include "engine/lifecycle.h"

#include "core/log.h"
#include "engine/cstp.h"
#include "engine/states.h"

namespace hushway::engine {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Removes a session from the system in the teardown's fixed order: the transport's tasks told
// to stop, the QUIC path, the router (routes, resolvers, filters), the adapter, the stream,
// then the waits for the tasks.
void TearDown(SessionParts& s, bool goodbye) {
  Transport* t = s.transport.get();
  if (goodbye && t != nullptr) (void)t->sendCtl()(frameDisconnect, {});
  if (t != nullptr) {
    t->Signal();
    t->CloseQuic();
  }
  if (s.router) {
    if (auto st = s.router->Teardown(); !st) core::logf("teardown: {}", st.error().text());
  }
  if (s.dev) (void)s.dev->Close();
  if (t != nullptr) {
    t->CloseStream();
    t->Wait();
  }
  if (s.upstream) s.upstream->Wait();
}

}  // namespace

Lifecycle::Lifecycle(std::unique_ptr<Dialer> dialer, Config cfg, PumpTimings timings,
                     Platform platform)
    : dialer_(std::move(dialer)),
      cfg_(std::move(cfg)),
      timings_(timings),
      platform_(std::move(platform)) {
  state_ = std::make_unique<Disconnected>(*this, std::vector<Reply<Done>>{});
  state_->enter();
  owner_ = std::thread([this] { loop(); });
}

Lifecycle::~Lifecycle() {
  Call<Done>(CallCmd{[](Lifecycle& lc) { lc.shutdown(); }, {}});
  // The owner keeps running meanwhile: late outcomes still reach their leftover handlers.
  tasks_.Wait();
  {
    std::lock_guard lock(queueMu_);
    stopLoop_ = true;
    queueCv_.notify_one();
  }
  owner_.join();
}

void Lifecycle::shutdown() {
  ended_ = true;
  state_->exit();
  deferred_.clear();
  if (ctx_.session) retireSession(nullptr, false, [] {});
}

// ---- the queue ----

void Lifecycle::Post(Command c) {
  std::lock_guard lock(queueMu_);
  queue_.emplace_back(std::move(c));
  queueCv_.notify_one();
}

void Lifecycle::postOutcome(TicketPtr ticket, std::function<void()> deliver,
                            std::function<void()> leftover) {
  std::lock_guard lock(queueMu_);
  queue_.emplace_back(Posted{std::move(ticket), std::move(deliver), std::move(leftover)});
  queueCv_.notify_one();
}

void Lifecycle::loop() {
  std::unique_lock lock(queueMu_);
  while (true) {
    queueCv_.wait(lock, [this] { return !queue_.empty() || stopLoop_; });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    core::recoverGo("lifecycle", [&] {
      if (auto* c = std::get_if<Command>(&item)) {
        dispatch(*c);
      } else {
        auto& p = std::get<Posted>(item);
        if (!p.ticket || p.ticket->live()) {
          p.deliver();
        } else if (p.leftover) {
          p.leftover();
        }
      }
    });
    retired_.clear();
    {
      std::lock_guard copy(mu_);
      snapshot_ = ctx_.snap;
    }
    lock.lock();
  }
}

bool Lifecycle::needsSettledState(const Command& c) const {
  return std::holds_alternative<ConnectCmd>(c) || std::holds_alternative<RenewCmd>(c) ||
         std::holds_alternative<RetryCmd>(c) || std::holds_alternative<SwitchServerCmd>(c);
}

void Lifecycle::dispatch(Command& c) {
  if (auto* r = std::get_if<RenewCmd>(&c); r && r->with) {
    // The new credentials are kept even when there is nothing to renew.
    ctx_.cr.user = r->with->user;
    ctx_.cr.pass = r->with->pass;
    if (!r->with->tier.empty()) {
      ctx_.cr.tier = r->with->tier;
      ctx_.snap.Tier = r->with->tier;
    }
    r->with.reset();
  }
  if (state_->busy() && needsSettledState(c)) {
    deferred_.push_back(std::move(c));
    return;
  }
  std::visit(Overloaded{
                 [&](ConnectCmd& x) { state_->onConnect(x); },
                 [&](DisconnectCmd& x) { state_->onDisconnect(x); },
                 [&](RenewCmd& x) { state_->onRenew(x); },
                 [&](RetryCmd& x) { state_->onRetry(x); },
                 [&](SwitchServerCmd& x) { state_->onSwitchServer(x); },
                 [&](NetworkChangeCmd& x) { state_->onNetworkChange(x.reason); },
                 [&](CallCmd& x) {
                   x.f(*this);
                   answer(x.reply, Done{});
                 },
                 [&](auto&) { handleSetting(c); },
             },
             c);
}

void Lifecycle::settled() {
  // Ahead of what came later, in their own order.
  std::lock_guard lock(queueMu_);
  while (!deferred_.empty()) {
    queue_.emplace_front(std::move(deferred_.back()));
    deferred_.pop_back();
  }
  queueCv_.notify_one();
}

// ---- states ----

State Lifecycle::state() const { return state_->state(); }

void Lifecycle::moveTo(std::unique_ptr<StateBase> next, const char* cause) {
  const State from = state_->state(), to = next->state();
  if (!Allowed(from, to)) {
    ReportRefusedMove(from, to, cause);
    return;
  }
  state_->exit();
  // The state being left may be the caller: it lives on until its handler has returned.
  retired_.push_back(std::exchange(state_, std::move(next)));
  state_->enter();
}

void Lifecycle::publish() {
  {
    std::lock_guard lock(mu_);
    snapshot_ = ctx_.snap;
  }
  notifier_.Publish(ctx_.snap);
}

engine::Snapshot Lifecycle::SnapshotCopy() {
  std::lock_guard lock(mu_);
  return snapshot_;
}

// ---- tasks ----

core::Clock& Lifecycle::clock() {
  std::lock_guard lock(mu_);
  return recovery_.clock != nullptr ? *recovery_.clock : core::SystemClock();
}

RecoveryOptions Lifecycle::Recovery() {
  std::lock_guard lock(mu_);
  return recovery_;
}

void Lifecycle::setRecovery(RecoveryOptions options) {
  std::lock_guard lock(mu_);
  recovery_ = std::move(options);
}

void Lifecycle::go(const char* label, std::function<void()> body) {
  tasks_.Add(1);
  core::Go(label, tasks_, std::move(body));
}

void Lifecycle::after(const char* label, core::Duration d, TicketPtr ticket,
                      std::function<void()> deliver) {
  auto cancel = std::make_shared<core::StopSignal>();
  ticket->OnVoid([cancel] { cancel->Signal(); });
  core::Clock& c = clock();
  const core::TimePoint deadline = c.Now() + d;
  go(label, [this, &c, deadline, cancel, ticket, deliver = std::move(deliver)] {
    if (!c.WaitUntil(deadline, cancel.get())) postOutcome(ticket, deliver);
  });
}

// ---- adapters ----

void Lifecycle::ownAdapter(const std::shared_ptr<Device>& dev) {
  std::lock_guard lock(mu_);
  adapters_.push_back(dev);
}

void Lifecycle::disownAdapter(const std::shared_ptr<Device>& dev) {
  std::lock_guard lock(mu_);
  std::erase(adapters_, dev);
}

bool Lifecycle::OwnsAdapter(const std::function<bool(Device&)>& match) {
  std::vector<std::shared_ptr<Device>> devs;
  {
    std::lock_guard lock(mu_);
    devs = adapters_;
  }
  return std::any_of(devs.begin(), devs.end(), [&](const auto& d) { return match(*d); });
}

// ---- session parts ----

void Lifecycle::retireSession(TicketPtr ticket, bool goodbye, std::function<void()> then) {
  std::shared_ptr<SessionParts> s(std::move(ctx_.session));
  Release(s->ticket);
  Release(s->transportTicket);
  s->path->Detach();
  if (s->dev) disownAdapter(s->dev);
  ctx_.snap.Blocking = false;
  ctx_.snap.Firewall.clear();
  ctx_.snap.AdBlock.clear();
  ctx_.fwDNS.clear();
  ctx_.retiring = true;
  afterRetiring(std::move(ticket), std::move(then));
  onLane<Done>(
      s->lane, nullptr,
      [s, goodbye] {
        TearDown(*s, goodbye);
        return Done{};
      },
      [this](Done) {
        ctx_.retiring = false;
        for (auto& [t, f] : std::exchange(ctx_.afterRetired, {})) {
          if (!t || t->live()) f();
        }
      });
  s->lane->Close();
}

void Lifecycle::afterRetiring(TicketPtr ticket, std::function<void()> then) {
  if (!ctx_.retiring) return then();
  ctx_.afterRetired.emplace_back(std::move(ticket), std::move(then));
}

void Lifecycle::stopTransport(TicketPtr ticket, std::function<void()> prelude,
                              std::function<void()> then) {
  SessionParts& s = *ctx_.session;
  std::shared_ptr<Transport> t = std::move(s.transport);
  Release(s.transportTicket);
  s.path->Detach();
  onLane<Done>(
      s.lane, std::move(ticket),
      [t, prelude = std::move(prelude)] {
        if (prelude) prelude();
        if (t) t->Stop();
        return Done{};
      },
      [then = std::move(then)](Done) { then(); });
}

void Lifecycle::startTransport(Established session, const connCreds& creds) {
  SessionParts& s = *ctx_.session;
  TicketPtr ticket = NewTicket();
  s.transportTicket = ticket;
  Transport::Reports reports{
      .drop =
          [this, ticket](const std::string& cause) {
            postOutcome(ticket, [this, cause] { state_->onDrop(cause); });
          },
      .tick =
          [this, ticket](const Transport::Tick& t) {
            postOutcome(ticket, [this, t] {
              ctx_.snap.RxRate = t.rxRate;
              ctx_.snap.TxRate = t.txRate;
              ctx_.snap.RxBytes = t.rx;
              ctx_.snap.TxBytes = t.tx;
              ctx_.snap.SessionSecs++;
              publish();
            });
          },
      .uplinkChanged =
          [this, ticket] {
            postOutcome(ticket, [this] {
              const std::string protocol = ctx_.session->path->OnQuic() ? "UDP" : "TCP";
              if (ctx_.snap.Protocol == protocol) return;
              ctx_.snap.Protocol = protocol;
              publish();
            });
          },
  };
  std::optional<core::IPAddr> serverIP;
  if (auto remote = session.stream.conn->RemoteAddr()) serverIP = remote->ip;
  s.transport = Transport::Start(std::move(session.stream.conn), std::move(session.stream.reader),
                                 s.dev, s.path, timings_, std::move(reports));
  if (!s.upstream) s.upstream = Upstream::Start(s.dev, s.path);

  const TunnelConfig& config = session.config;
  Snapshot& snap = ctx_.snap;
  snap.State = kConnected;
  snap.AssignedIP = config.Address ? config.Address->ToString() : "";
  snap.ServerIP = serverIP ? serverIP->ToString() : "";
  snap.Protocol = "TCP";
  if (!config.Tier.empty()) snap.Tier = config.Tier;
  snap.RateDownBps = config.RateDownBps;
  snap.RateUpBps = config.RateUpBps;
  snap.MaxDevices = config.MaxDevices;
  launchQUIC({creds.host, creds.sni, session.token, creds.proto, session.profile, serverIP});
}

void Lifecycle::recordDNS(const DNSChoice& c) {
  ctx_.pushedDNS = c.pushed;
  ctx_.filteredDNS = c.filtered;
  ctx_.snap.AdBlock = c.adBlock;
}

std::string EnableFilters(Router& router, const FilterPolicy& policy) {
  auto* fw = dynamic_cast<firewaller*>(&router);
  if (fw == nullptr) return "basic";
  if (auto st = fw->EnableFirewall(policy); !st) {
    core::logf("firewall: {} — using route-based protection only", st.error().text());
    return "basic";
  }
  return "full";
}

void Lifecycle::recordFirewall(const std::string& status, std::vector<core::IPAddr> resolvers) {
  ctx_.snap.Firewall = status;
  ctx_.fwDNS = std::move(resolvers);
}

void Lifecycle::applyFirewall(TicketPtr ticket, std::vector<core::IPAddr> resolvers,
                              std::function<void()> then, std::function<void()> orElse) {
  SessionParts& s = *ctx_.session;
  const FilterPolicy policy{resolvers, ctx_.policy.allowLAN};
  onLane<std::string>(
      s.lane, std::move(ticket), [router = s.router, policy] { return EnableFilters(*router, policy); },
      [this, resolvers = std::move(resolvers), then = std::move(then)](std::string status) {
        // No rebuild takes a filter set down: one that failed left the set in force as it
        // was, built for the resolvers it was built for, and the snapshot keeps saying so.
        if (status == "full" || ctx_.snap.Firewall != "full") recordFirewall(status, resolvers);
        then();
      },
      [orElse = std::move(orElse)](std::string) {
        if (orElse) orElse();
      });
}

}  // namespace hushway::engine
