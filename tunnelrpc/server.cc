#include "tunnelrpc/server.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/task.h"
#include "engine/net/buffered_reader.h"

namespace hushway::tunnelrpc {
namespace {

using Line = std::shared_ptr<const std::string>;  // one message with its line feed

// A connection's outgoing queue, bounded, with the connection's `done` signal: once done,
// nothing waits on it any more and nothing new is taken from it.
class Outbox {
 public:
  explicit Outbox(std::size_t capacity) : capacity_(capacity) {}

  // Never waits: false when the queue is full or done.
  bool TryPut(Line line) {
    std::lock_guard lock(mu_);
    if (done_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
    cv_.notify_all();
    return true;
  }

  // Waits for room; false (the line dropped) once done.
  bool Put(Line line) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || lines_.size() < capacity_; });
    if (done_) return false;
    lines_.push_back(std::move(line));
    cv_.notify_all();
    return true;
  }

  // Waits for a line; none once done.
  Line Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || !lines_.empty(); });
    if (done_) return nullptr;
    Line line = std::move(lines_.front());
    lines_.pop_front();
    cv_.notify_all();
    return line;
  }

  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    lines_.clear();
    cv_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> lines_;  // guarded by mu_
  bool done_ = false;       // guarded by mu_
};

Line EventLine(const engine::Snapshot& s) {
  response r;
  r.Event = s;
  return std::make_shared<const std::string>(EncodeResponse(r) + '\n');
}

// What a method handler may use.
struct Context {
  Engine& eng;
  const std::function<void(bool)>& set_debug;
  const std::function<void(const std::string&, const std::string&)>& set_identity;
  std::function<void(std::function<void()>)> start;  // runs a body on a task of its own
};

using Reply = core::Result<std::optional<std::string>>;
using Args = std::optional<std::string>;

Reply None() { return std::optional<std::string>(); }

template <typename T>
core::Result<T> Arg(const Args& a) {
  T v{};
  if (auto ok = DecodeArgs(a, v); !ok) return std::unexpected(ok.error());
  return v;
}

Reply Connect(Context& ctx, const Args& a) {
  auto args = Arg<connectArgs>(a);
  if (!args) return std::unexpected(args.error());
  // Answered at once: the attempt's progress and outcome reach clients as events only.
  ctx.start([&eng = ctx.eng, c = *args] {
    (void)eng.Connect(c.Server, c.User, c.Pass, c.Tier, c.Proto);
  });
  return None();
}

Reply Disconnect(Context& ctx, const Args&) {
  ctx.eng.Disconnect();
  return None();
}

Reply Renew(Context& ctx, const Args&) {
  ctx.eng.Renew();
  return None();
}

Reply RenewWith(Context& ctx, const Args& a) {
  auto args = Arg<credArgs>(a);
  if (!args) return std::unexpected(args.error());
  ctx.eng.RenewWith(args->User, args->Pass, args->Tier);
  return None();
}

Reply Retry(Context& ctx, const Args& a) {
  auto args = Arg<credArgs>(a);
  if (!args) return std::unexpected(args.error());
  return core::json::Dump(core::json::Json(ctx.eng.Retry(args->User, args->Pass)));
}

Reply SwitchServer(Context& ctx, const Args& a) {
  auto host = Arg<std::string>(a);
  if (!host) return std::unexpected(host.error());
  if (auto ok = ctx.eng.SwitchServer(*host); !ok) return std::unexpected(ok.error());
  return None();
}

Reply SetTier(Context& ctx, const Args& a) {
  auto tier = Arg<std::string>(a);
  if (!tier) return std::unexpected(tier.error());
  ctx.eng.SetTier(*tier);
  return None();
}

Reply SetPolicy(Context& ctx, const Args& a) {
  auto p = Arg<policyArgs>(a);
  if (!p) return std::unexpected(p.error());
  ctx.eng.SetPolicy(p->Reconnect, BudgetFromSeconds(p->BudgetSec), p->KillSwitch);
  return None();
}

Reply SetDNS(Context& ctx, const Args& a) {
  auto texts = Arg<std::vector<std::string>>(a);
  if (!texts) return std::unexpected(texts.error());
  std::vector<core::IPAddr> resolvers;
  for (const std::string& t : *texts) {
    if (auto ip = core::IPAddr::Parse(t)) resolvers.push_back(*ip);  // others are dropped
  }
  ctx.eng.SetDNS(resolvers);
  return None();
}

Reply SetAllowLAN(Context& ctx, const Args& a) {
  auto on = Arg<bool>(a);
  if (!on) return std::unexpected(on.error());
  ctx.eng.SetAllowLAN(*on);
  return None();
}

Reply SetBlockAds(Context& ctx, const Args& a) {
  auto on = Arg<bool>(a);
  if (!on) return std::unexpected(on.error());
  ctx.eng.SetBlockAds(*on);
  return None();
}

Reply SetDebug(Context& ctx, const Args& a) {
  auto on = Arg<bool>(a);
  if (!on) return std::unexpected(on.error());
  if (ctx.set_debug) ctx.set_debug(*on);
  return None();
}

Reply SetIdentity(Context& ctx, const Args& a) {
  auto keys = Arg<identityArgs>(a);
  if (!keys) return std::unexpected(keys.error());
  if (ctx.set_identity && !keys->Pub.empty() && !keys->DH.empty()) {
    ctx.set_identity(keys->Pub, keys->DH);
  }
  return None();
}

Reply Snapshot(Context& ctx, const Args&) {
  return core::json::Dump(engine::ToJson(ctx.eng.Snapshot()));
}

using Handler = Reply (*)(Context&, const Args&);

constexpr std::pair<std::string_view, Handler> kMethods[] = {
    {"Connect", Connect},
    {"Disconnect", Disconnect},
    {"Renew", Renew},
    {"RenewWith", RenewWith},
    {"Retry", Retry},
    {"SwitchServer", SwitchServer},
    {"SetTier", SetTier},
    {"SetPolicy", SetPolicy},
    {"SetDNS", SetDNS},
    {"SetAllowLAN", SetAllowLAN},
    {"SetBlockAds", SetBlockAds},
    {"SetDebug", SetDebug},
    {"SetIdentity", SetIdentity},
    {"Snapshot", Snapshot},
};

}  // namespace

struct Server::serverConn {
  explicit serverConn(std::unique_ptr<net::Conn> conn) : c(std::move(conn)) {}
  const std::unique_ptr<net::Conn> c;
  Outbox out{kQueueSize};  // Finish() is the connection's `done`
};

// Lock order: hub::mu, then a connection's Outbox (offers never wait, so a stalled client
// cannot hold mu).
struct Server::hub {
  std::mutex mu;
  std::set<std::shared_ptr<serverConn>> subs;  // guarded by mu: attached connections
  std::set<std::shared_ptr<serverConn>> live;  // guarded by mu: every connection being handled
  bool stopping = false;                       // guarded by mu

  void broadcast(const engine::Snapshot& s) {
    const Line line = EventLine(s);  // encoded once, the same bytes for every client
    std::lock_guard lock(mu);
    for (const auto& sc : subs) sc->out.TryPut(line);  // a full queue misses this event
  }
};

Server::Server() : hub_(std::make_shared<hub>()) {}

Server::~Server() {
  std::set<std::shared_ptr<serverConn>> live;
  {
    std::lock_guard lock(hub_->mu);
    hub_->stopping = true;
    live = hub_->live;
  }
  for (const auto& sc : live) sc->c->Close();
  tasks_.Wait();
}

void Server::init() {
  Eng->SetOnUpdate([h = hub_](const engine::Snapshot& s) { h->broadcast(s); });
}

core::Error Server::Serve(net::Listener& listener) {
  std::call_once(once_, [this] { init(); });
  while (true) {
    auto conn = listener.Accept();
    if (!conn) return conn.error();
    auto sc = std::make_shared<serverConn>(std::move(*conn));
    {
      std::lock_guard lock(hub_->mu);
      if (hub_->stopping) {
        sc->c->Close();
        continue;
      }
      hub_->live.insert(sc);
    }
    spawn("tunnelrpc conn", [this, sc] { handle(sc); });
  }
}

std::size_t Server::Attached() {
  std::lock_guard lock(hub_->mu);
  return hub_->subs.size();
}

void Server::handle(const std::shared_ptr<serverConn>& sc) {
  const auto forget = [&] {
    sc->out.Finish();
    sc->c->Close();
    std::lock_guard lock(hub_->mu);
    hub_->subs.erase(sc);
    hub_->live.erase(sc);
  };
  if (Authorize) {
    if (auto ok = Authorize(*sc->c); !ok) {
      core::logf("tunnelrpc: refused connection: {}", ok.error().text());
      forget();
      return;
    }
  }
  bool attached = false;
  {
    std::lock_guard lock(hub_->mu);
    attached = !hub_->stopping;
    if (attached) hub_->subs.insert(sc);
  }
  if (!attached) {
    forget();
    return;
  }
  spawn("tunnelrpc writer", [this, sc] { writer(sc); });
  // Registered before the snapshot is taken, so no later change is lost; a broadcast may
  // overtake it, but the first line is an event either way.
  sc->out.Put(EventLine(Eng->Snapshot()));
  net::BufferedReader reader(*sc->c);
  while (true) {
    auto line = reader.ReadLine();
    if (!line) break;
    auto req = DecodeRequest(*line);
    if (!req || req->ID == 0) continue;
    spawn("tunnelrpc request", [this, sc, r = std::move(*req)] { answer(sc, r); });
  }
  forget();
}

void Server::writer(const std::shared_ptr<serverConn>& sc) {
  while (Line line = sc->out.Take()) {
    sc->c->SetWriteDeadline(net::After(WriteTimeout));
    if (!sc->c->Write({reinterpret_cast<const std::uint8_t*>(line->data()), line->size()})) {
      sc->c->Close();  // the reader then fails and detaches the connection
      return;
    }
  }
}

void Server::answer(const std::shared_ptr<serverConn>& sc, const request& req) {
  response r;
  r.ID = req.ID;
  auto result = dispatch(req);
  if (!result) {
    r.Err = result.error().text();
  } else {
    r.Result = std::move(*result);
  }
  sc->out.Put(std::make_shared<const std::string>(EncodeResponse(r) + '\n'));
}

core::Result<std::optional<std::string>> Server::dispatch(const request& req) {
  for (const auto& [name, handler] : kMethods) {
    if (name != req.Method) continue;
    Context ctx{*Eng, SetDebug, SetIdentity, [this](std::function<void()> body) {
                  spawn("tunnelrpc connect", std::move(body));
                }};
    return handler(ctx, req.Args);
  }
  return core::Fail("unknown method " + Quote(req.Method));
}

void Server::spawn(std::string label, std::function<void()> body) {
  tasks_.Add(1);
  core::Go(std::move(label), tasks_, std::move(body));
}

}  // namespace hushway::tunnelrpc
