#include "tunnelrpc/client.h"

#include <fmt/format.h>

#include <condition_variable>

#include "core/log.h"
#include "core/task.h"
#include "engine/net/buffered_reader.h"

namespace hushway::tunnelrpc {

using core::json::OrderedJson;

core::Error ErrServiceNotRunning() {
  return core::Error("Hushway service is not running", core::ErrorKind::kServiceNotRunning);
}

core::Error ErrServiceRefused() {
  return core::Error("Hushway service refused this executable (not the installed copy)",
                     core::ErrorKind::kServiceRefused);
}

// Raised by a connection's read task: first with kFirstLine when a line arrives, or with
// kRefused when the connection ends before any. The first raise counts.
class Client::attachSignal final : public core::Waitable {
 public:
  void Raise(Attach what) {
    std::lock_guard lock(mu_);
    if (!outcome_) outcome_ = what;
    cv_.notify_all();
  }
  std::optional<Attach> outcome() {
    std::lock_guard lock(mu_);
    return outcome_;
  }
  bool TryConsume() override { return outcome().has_value(); }
  bool WaitUntil(core::TimePoint deadline) override {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return outcome_.has_value(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Attach> outcome_;  // guarded by mu_
};

// The single-slot reply queue of one call: filled at most once, never waits to fill.
class Client::replySlot final : public core::Waitable {
 public:
  void Put(response r) {
    std::lock_guard lock(mu_);
    if (!reply_) reply_ = std::move(r);
    cv_.notify_all();
  }
  response Take() {
    std::lock_guard lock(mu_);
    return std::move(reply_).value_or(response{});
  }
  bool TryConsume() override {
    std::lock_guard lock(mu_);
    return reply_.has_value();
  }
  bool WaitUntil(core::TimePoint deadline) override {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return reply_.has_value(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<response> reply_;  // guarded by mu_
};

Client::Client(DialFunc dial, core::Clock& clock) : dial_(std::move(dial)), clock_(clock) {}

core::Result<std::unique_ptr<Client>> Client::Dial(DialFunc dial, core::Clock& clock) {
  std::unique_ptr<Client> c(new Client(std::move(dial), clock));
  auto conn = c->dial_();
  if (!conn) return std::unexpected(conn.error());
  if (c->attach(std::move(*conn)) == Attach::kRefused) {
    c->Close();
    return core::Fail(ErrServiceRefused());
  }
  return c;
}

Client::~Client() {
  Close();
  tasks_.Wait();
}

void Client::Close() {
  std::shared_ptr<net::Conn> conn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = conn_;
  }
  closing_.Signal();
  if (conn) conn->Close();
}

Client::Attach Client::attach(std::shared_ptr<net::Conn> conn) {
  auto first = std::make_shared<attachSignal>();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      conn->Close();
      return Attach::kRefused;
    }
    conn_ = conn;
  }
  spawn("tunnelrpc read", [this, conn, first] { readLoop(conn, first); });
  clock_.WaitFor(kAttachWait, first.get());
  // A quiet service is taken as attached; a close after this is a loss like any other.
  first->Raise(Attach::kSilent);
  return *first->outcome();
}

void Client::readLoop(const std::shared_ptr<net::Conn>& conn,
                      const std::shared_ptr<attachSignal>& first) {
  net::BufferedReader reader(*conn);
  bool saw_line = false;
  while (true) {
    auto line = reader.ReadLine();
    if (!line) break;
    if (auto r = DecodeResponse(*line); r && r->Event) {
      deliver(*r->Event);
    } else if (r) {
      settle(std::move(*r));
    }
    // Raised after the line is taken in, so that Dial returns with the service's state.
    if (!saw_line) {
      saw_line = true;
      first->Raise(Attach::kFirstLine);
    }
  }
  // Before the attach has settled, a close with no line at all is a refusal; once attached
  // (by a first line, or by a quiet wait), it is a lost service.
  first->Raise(Attach::kRefused);
  lost(conn, first->outcome() != Attach::kRefused);
}

bool Client::HasState() {
  std::lock_guard lock(mu_);
  return heard_;
}

void Client::deliver(const engine::Snapshot& s) {
  std::function<void(const engine::Snapshot&)> cb;
  {
    std::lock_guard lock(mu_);
    last_ = s;
    heard_ = true;
    if (!closed_) cb = onUpdate_;
  }
  if (cb) cb(s);
}

void Client::settle(response r) {
  std::shared_ptr<replySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(r.ID);
    if (it == pending_.end()) return;  // its call gave up: dropped
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->Put(std::move(r));
}

void Client::lost(const std::shared_ptr<net::Conn>& conn, bool attached) {
  conn->Close();
  std::map<std::uint64_t, std::shared_ptr<replySlot>> waiting;
  std::function<void(const engine::Snapshot&)> cb;
  engine::Snapshot down;
  down.State = engine::kError;
  down.Error = ErrServiceNotRunning().text();
  down.Reason = "service_down";
  bool restart = false;
  {
    std::lock_guard lock(mu_);
    if (conn_ != conn) return;  // a newer connection has taken over
    conn_.reset();
    waiting.swap(pending_);
    // A refused connection never attached: the pending attach reports that, and nothing is
    // published.
    if (attached) {
      last_ = down;
      if (!closed_) {
        cb = onUpdate_;
        restart = true;
      }
    }
  }
  response failed;
  failed.Err = ErrServiceNotRunning().text();
  for (auto& [id, slot] : waiting) {
    failed.ID = id;
    slot->Put(failed);
  }
  if (cb) cb(down);
  if (restart) spawn("tunnelrpc reconnect", [this] { reconnect(); });
}

void Client::reconnect() {
  core::Duration wait = kFirstBackoff;
  while (true) {
    if (clock_.WaitFor(wait, &closing_)) return;
    auto conn = dial_();
    if (!conn) {
      if (wait < kDialBackoffBelow) wait *= 2;
      continue;
    }
    if (attach(std::move(*conn)) == Attach::kRefused) {
      if (wait < kRefusedBackoffBelow) wait *= 2;
      continue;
    }
    replaySettings();
    return;
  }
}

void Client::replaySettings() {
  std::map<std::string, std::string, std::less<>> settings;
  {
    std::lock_guard lock(mu_);
    settings = replay_;
  }
  for (const auto& [method, arg] : settings) (void)callRaw(method, arg, kReplayTimeout);
}

core::Result<Client::Raw> Client::callRaw(std::string_view method, Raw arg,
                                          core::Duration timeout) {
  auto slot = std::make_shared<replySlot>();
  std::uint64_t id = 0;
  std::shared_ptr<net::Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return core::Fail(ErrServiceNotRunning());
    conn = conn_;
    id = ++nextID_;
    pending_[id] = slot;
  }
  const auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  const std::string line = EncodeRequest({id, std::string(method), std::move(arg)}) + '\n';
  core::Status wrote;
  {
    // One request at a time on the wire, so requests stay whole; the client's own lock is not
    // held, so a slow write stalls only other writers.
    std::lock_guard write(writeMu_);
    conn->SetWriteDeadline(net::After(kClientWriteTimeout));
    wrote = net::WriteString(*conn, line);
  }
  if (!wrote) {
    // Part of the line may be on the wire: the stream is spoilt. Closing it ends the read
    // task, whose loss path reconnects.
    (void)conn->Close();
    forget();
    return core::Fail(ErrServiceNotRunning());
  }
  if (!clock_.WaitFor(timeout, slot.get())) {
    forget();  // a reply that comes later finds no entry and is dropped
    return core::Fail(fmt::format("{}: no answer from the Hushway service", method));
  }
  response r = slot->Take();
  if (!r.Err.empty()) return core::Fail(r.Err);
  return r.Result;
}

core::Result<Client::Raw> Client::call(std::string_view method, const OrderedJson& arg,
                                       core::Duration timeout) {
  return callRaw(method, core::json::Dump(arg), timeout);
}

void Client::setting(std::string_view method, const OrderedJson& value) {
  std::string arg = core::json::Dump(value);
  {
    // Remembered before sending, so a setting made while the service is away is applied
    // when it comes back.
    std::lock_guard lock(mu_);
    replay_.insert_or_assign(std::string(method), arg);
  }
  auto r = callRaw(method, std::move(arg), kCallTimeout);
  if (!r && r.error().kind() != core::ErrorKind::kServiceNotRunning) {
    core::logf("tunnelrpc: {}: {}", method, r.error().text());
  }
}

void Client::spawn(std::string label, std::function<void()> body) {
  tasks_.Add(1);
  core::Go(std::move(label), tasks_, std::move(body));
}

core::Status Client::Connect(const std::string& server, const std::string& user,
                             const std::string& pass, const std::string& tier,
                             const std::string& proto) {
  auto r = call("Connect", ToJson(connectArgs{server, user, pass, tier, proto}), kCallTimeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

void Client::Disconnect() { (void)callRaw("Disconnect", std::nullopt, kDisconnectTimeout); }

void Client::Renew() { (void)callRaw("Renew", std::nullopt, kCallTimeout); }

void Client::RenewWith(const std::string& user, const std::string& pass, const std::string& tier) {
  (void)call("RenewWith", ToJson(credArgs{user, pass, tier}), kCallTimeout);
}

bool Client::Retry(const std::string& user, const std::string& pass) {
  auto r = call("Retry", ToJson(credArgs{user, pass, ""}), kCallTimeout);
  if (!r || !*r) return false;
  bool ok = false;
  return DecodeArgs(*r, ok) ? ok : false;
}

void Client::SetAllowLAN(bool on) { setting("SetAllowLAN", on); }

void Client::SetBlockAds(bool on) { setting("SetBlockAds", on); }

void Client::SetDNS(const std::vector<core::IPAddr>& resolvers) {
  OrderedJson list = OrderedJson::array();  // empty is [], never null
  for (const core::IPAddr& ip : resolvers) list.push_back(ip.ToString());
  setting("SetDNS", list);
}

void Client::SetDebug(bool on) { setting("SetDebug", on); }

void Client::SetIdentity(const std::string& pub, const std::string& dh) {
  setting("SetIdentity", ToJson(identityArgs{pub, dh}));
}

void Client::SetOnUpdate(engine::Observer fn) {
  std::lock_guard lock(mu_);
  onUpdate_ = std::move(fn);
}

void Client::SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
  setting("SetPolicy", ToJson(policyArgs{reconnect, whole, killSwitch}));
}

void Client::SetTier(const std::string& tier) {
  (void)call("SetTier", OrderedJson(tier), kCallTimeout);  // not remembered for replay
}

engine::Snapshot Client::Snapshot() {
  std::lock_guard lock(mu_);
  return last_;
}

core::Status Client::SwitchServer(const std::string& host) {
  auto r = call("SwitchServer", OrderedJson(host), kSwitchServerTimeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace hushway::tunnelrpc
