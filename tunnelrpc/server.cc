#include "tunnelrpc/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/task.h"
#include "engine/auth.h"
#include "engine/net/buffered_reader.h"
#include "tunnelrpc/ownership.h"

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
  engine::Control& eng;
  Ownership& own;
  const Peer& peer;
  std::function<bool(std::function<void()>)> start;  // runs a body on a task of its own
};

using Reply = core::Result<std::optional<std::string>>;
using Args = std::optional<std::string>;

Reply None() { return std::optional<std::string>(); }

Reply Done(const core::Status& st) {
  if (!st) return std::unexpected(st.error());
  return None();
}

template <typename T>
core::Result<T> Arg(const Args& a) {
  T v{};
  if (auto ok = DecodeArgs(a, v); !ok) return std::unexpected(ok.error());
  return v;
}

Reply Connect(Context& ctx, const Args& a) {
  auto args = Arg<connectArgs>(a);
  if (!args) return std::unexpected(args.error());
  if (auto claimed = ctx.own.Claim(ctx.peer); !claimed) return std::unexpected(claimed.error());
  // Answered at once: the attempt's progress and outcome reach clients as events only.
  const bool started = ctx.start([&eng = ctx.eng, &own = ctx.own, c = *args] {
    (void)eng.Connect(c.Server, c.User, c.Pass, c.Tier, c.Proto);
    own.ConnectEnded();
  });
  if (!started) {
    ctx.own.ConnectEnded();
    return core::Fail("connect: the service could not start the attempt");
  }
  return None();
}

Reply Disconnect(Context& ctx, const Args&) { return Done(ctx.own.End(ctx.peer)); }

Reply Renew(Context& ctx, const Args&) {
  return Done(ctx.own.Drive(ctx.peer, [&] { ctx.eng.Renew(); }));
}

Reply RenewWith(Context& ctx, const Args& a) {
  auto args = Arg<credArgs>(a);
  if (!args) return std::unexpected(args.error());
  return Done(
      ctx.own.Drive(ctx.peer, [&] { ctx.eng.RenewWith(args->User, args->Pass, args->Tier); }));
}

Reply Retry(Context& ctx, const Args& a) {
  auto args = Arg<credArgs>(a);
  if (!args) return std::unexpected(args.error());
  bool ok = false;
  if (auto st = ctx.own.Drive(ctx.peer, [&] { ok = ctx.eng.Retry(args->User, args->Pass); });
      !st) {
    return std::unexpected(st.error());
  }
  return core::json::Dump(core::json::Json(ok));
}

Reply SwitchServer(Context& ctx, const Args& a) {
  auto host = Arg<std::string>(a);
  if (!host) return std::unexpected(host.error());
  core::Status switched;
  if (auto st = ctx.own.Drive(ctx.peer, [&] { switched = ctx.eng.SwitchServer(*host); }); !st) {
    return std::unexpected(st.error());
  }
  return Done(switched);
}

Reply SetTier(Context& ctx, const Args& a) {
  auto tier = Arg<std::string>(a);
  if (!tier) return std::unexpected(tier.error());
  ctx.own.SetTier(ctx.peer, *tier);
  return None();
}

Reply SetPolicy(Context& ctx, const Args& a) {
  auto p = Arg<policyArgs>(a);
  if (!p) return std::unexpected(p.error());
  ctx.own.SetPolicy(ctx.peer, *p);
  return None();
}

Reply SetDNS(Context& ctx, const Args& a) {
  auto texts = Arg<std::vector<std::string>>(a);
  if (!texts) return std::unexpected(texts.error());
  std::vector<core::IPAddr> resolvers;
  for (const std::string& t : *texts) {
    if (auto ip = core::IPAddr::Parse(t)) resolvers.push_back(*ip);  // others are dropped
  }
  ctx.own.SetDNS(ctx.peer, resolvers);
  return None();
}

Reply SetAllowLAN(Context& ctx, const Args& a) {
  auto on = Arg<bool>(a);
  if (!on) return std::unexpected(on.error());
  ctx.own.SetAllowLAN(ctx.peer, *on);
  return None();
}

Reply SetBlockAds(Context& ctx, const Args& a) {
  auto on = Arg<bool>(a);
  if (!on) return std::unexpected(on.error());
  ctx.own.SetBlockAds(ctx.peer, *on);
  return None();
}

Reply SetDebug(Context& ctx, const Args& a) {
  auto on = Arg<bool>(a);
  if (!on) return std::unexpected(on.error());
  ctx.own.SetDebug(ctx.peer, *on);
  return None();
}

Reply SetIdentity(Context& ctx, const Args& a) {
  auto keys = Arg<identityArgs>(a);
  if (!keys) return std::unexpected(keys.error());
  if (keys->Pub.empty() || keys->DH.empty()) return None();
  // The keys travel in the header lines of every gateway request of the user's sessions.
  if (!engine::isP256SPKI(keys->Pub) || !engine::isP256SPKI(keys->DH)) {
    return core::Fail("SetIdentity: the keys are not base64 P-256 public keys");
  }
  ctx.own.SetIdentity(ctx.peer, *keys);
  return None();
}

Reply Snapshot(Context& ctx, const Args&) {
  return core::json::Dump(engine::ToJson(ctx.own.View(ctx.peer, ctx.eng.Snapshot())));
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
  Peer peer;               // set once authorised, before the connection is attached
  Outbox out{kQueueSize};  // Finish() is the connection's `done`
};

// Lock order: hub::mu, then Ownership's owner lock and a connection's Outbox (offers never
// wait, so a stalled client cannot hold mu).
struct Server::hub {
  std::mutex mu;
  std::set<std::shared_ptr<serverConn>> subs;  // guarded by mu: attached connections
  std::set<std::shared_ptr<serverConn>> live;  // guarded by mu: every connection being handled
  std::map<std::string, std::size_t> perUser;  // guarded by mu: authorised connections
  bool stopping = false;                       // guarded by mu
  std::shared_ptr<Ownership> own;              // set by init, before any connection

  void broadcast(const engine::Snapshot& s) {
    // Encoded once per view, the same bytes for every client that has it.
    const Line whole = EventLine(s);
    Line strangers;
    std::lock_guard lock(mu);
    for (const auto& sc : subs) {
      if (own->SeesAll(sc->peer)) {
        sc->out.TryPut(whole);  // a full queue misses this event
        continue;
      }
      if (!strangers) strangers = EventLine(StrangersView(s));
      sc->out.TryPut(strangers);
    }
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
  hub_->own = std::make_shared<Ownership>(*Eng);
  Eng->SetOnUpdate([h = hub_](const engine::Snapshot& s) { h->broadcast(s); });
}

core::Error Server::Serve(net::Listener& listener) {
  std::call_once(once_, [this] { init(); });
  core::Duration pause = kAcceptRetryFirst;
  while (true) {
    auto conn = listener.Accept();
    if (!conn && conn.error().Is(core::ErrorKind::kClosed)) return conn.error();
    if (conn && admit(std::move(*conn))) {
      pause = kAcceptRetryFirst;
      continue;
    }
    // Out of descriptors, memory or threads: the system may have some again shortly, and the
    // clients already served keep theirs meanwhile.
    if (!conn) {
      refusals_.Write(fmt::format("tunnelrpc: accept: {} (trying again in {} ms)",
                                  conn.error().text(),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<core::Duration>(pause * 2, kAcceptRetryLast);
  }
}

bool Server::admit(std::unique_ptr<net::Conn> conn) {
  auto sc = std::make_shared<serverConn>(std::move(conn));
  const auto forget = [&] {
    sc->c->Close();
    std::lock_guard lock(hub_->mu);
    hub_->live.erase(sc);
  };
  {
    std::lock_guard lock(hub_->mu);
    if (hub_->stopping) {
      sc->c->Close();
      return true;
    }
    if (hub_->live.size() >= MaxConnections) {
      // Logged before the close, as the other refusals are: once the peer sees its connection
      // end, the reason is in the log.
      refusals_.Write(fmt::format("tunnelrpc: refused connection: {} connections are open",
                                  hub_->live.size()));
      sc->c->Close();
      return true;
    }
    hub_->live.insert(sc);
  }
  if (!spawn("tunnelrpc conn", [this, sc] { handle(sc); })) {
    forget();
    return false;
  }
  return true;
}

std::size_t Server::Attached() {
  std::lock_guard lock(hub_->mu);
  return hub_->subs.size();
}

bool Server::attach(const std::shared_ptr<serverConn>& sc) {
  std::lock_guard lock(hub_->mu);
  if (hub_->stopping) return false;
  std::size_t& mine = hub_->perUser[sc->peer.user];
  if (mine >= MaxConnectionsPerUser) {
    refusals_.Write(fmt::format("tunnelrpc: refused connection: {} has {} connections open",
                                sc->peer.user, mine));
    return false;
  }
  ++mine;
  hub_->subs.insert(sc);
  return true;
}

void Server::handle(const std::shared_ptr<serverConn>& sc) {
  bool counted = false;
  const auto forget = [&] {
    sc->out.Finish();
    sc->c->Close();
    std::lock_guard lock(hub_->mu);
    hub_->subs.erase(sc);
    hub_->live.erase(sc);
    if (counted && --hub_->perUser[sc->peer.user] == 0) hub_->perUser.erase(sc->peer.user);
  };
  if (Authorize) {
    auto peer = Authorize(*sc->c);
    if (!peer) {
      refusals_.Write("tunnelrpc: refused connection: " + peer.error().text());
      forget();
      return;
    }
    sc->peer = std::move(*peer);
  }
  counted = attach(sc);
  if (!counted || !spawn("tunnelrpc writer", [this, sc] { writer(sc); })) {
    forget();
    return;
  }
  // Registered before the snapshot is taken, so no later change is lost; a broadcast may
  // overtake it, but the first line is an event either way.
  sc->out.Put(EventLine(hub_->own->View(sc->peer, Eng->Snapshot())));
  net::BufferedReader reader(*sc->c);
  while (true) {
    auto line = reader.ReadLine();
    if (!line) break;
    auto req = DecodeRequest(*line);
    if (!req || req->ID == 0) continue;
    // In order, one at a time: a client that floods requests waits for its own answers (and
    // stops being read once they fill its queue), and holds no more than this thread.
    answer(sc, *req);
  }
  forget();
}

void Server::writer(const std::shared_ptr<serverConn>& sc) {
  while (Line line = sc->out.Take()) {
    sc->c->SetWriteDeadline(net::After(WriteTimeout));
    if (!sc->c->Write({reinterpret_cast<const std::uint8_t*>(line->data()), line->size()})) {
      // Nothing more will be taken, so a reply waiting for room must not wait; the reader
      // then fails and detaches the connection.
      sc->out.Finish();
      sc->c->Close();
      return;
    }
  }
}

void Server::answer(const std::shared_ptr<serverConn>& sc, const request& req) {
  response r;
  r.ID = req.ID;
  auto result = dispatch(sc->peer, req);
  if (!result) {
    r.Err = result.error().text();
  } else {
    r.Result = std::move(*result);
  }
  sc->out.Put(std::make_shared<const std::string>(EncodeResponse(r) + '\n'));
}

core::Result<std::optional<std::string>> Server::dispatch(const Peer& peer, const request& req) {
  for (const auto& [name, handler] : kMethods) {
    if (name != req.Method) continue;
    Context ctx{*Eng, *hub_->own, peer, [this](std::function<void()> body) {
                  return spawn("tunnelrpc connect", std::move(body));
                }};
    return handler(ctx, req.Args);
  }
  return core::Fail("unknown method " + Quote(req.Method));
}

bool Server::spawn(std::string label, std::function<void()> body) {
  tasks_.Add(1);
  try {
    std::thread([this, label, body = std::move(body)] {
      core::ScopeExit done([this] { tasks_.Done(); });
      core::recoverGo(label, body);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    tasks_.Done();
    refusals_.Write(fmt::format("tunnelrpc: {} could not start: {}", label, e.what()));
    return false;
  }
}

}  // namespace hushway::tunnelrpc
