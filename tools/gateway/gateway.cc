#include "tools/gateway/gateway.h"

#include <charconv>

#include "core/log.h"
#include "core/task.h"
#include "engine/negotiate.h"
#include "tools/gateway/stream_faults.h"

namespace hushway::gateway {
namespace {

core::Status Reply(net::Conn& conn, const HttpReply& r) {
  // Bounds the write to 15 seconds from now, for a peer that has stopped reading.
  conn.SetWriteDeadline(net::After(std::chrono::seconds(15)));
  return net::WriteString(conn, r.Format());
}

// The kilobytes of "reset-after-kb N"; none for another command or a count below 1.
std::optional<std::uint64_t> ResetAfterKb(std::string_view word) {
  constexpr std::string_view kCommand = "reset-after-kb ";
  if (!word.starts_with(kCommand)) return std::nullopt;
  const std::string_view n = net::TrimSpace(word.substr(kCommand.size()));
  std::uint64_t kb = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), kb);
  if (ec != std::errc() || end != n.data() + n.size() || kb < 1 || kb > (1u << 20)) {
    return std::nullopt;
  }
  return kb;
}

HttpReply XmlReply(std::string body) {
  HttpReply r;
  r.headers = {{"Content-Type", "text/xml"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

// If QUIC or control fails to start, the return destroys g, whose destructor closes what is
// already running. wg_ is still at zero then, so its wait ends at once.
core::Result<std::unique_ptr<Gateway>> Gateway::Start(Options options, PacketSide& packets) {
  auto tls = TlsServerContext::Load(options.certFile, options.keyFile);
  if (!tls) return std::unexpected(tls.error());
  auto listener = net::TcpListener::Listen(options.listen);
  if (!listener) return core::Fail(core::Error::Wrap("listen " + options.listen + ": ", listener.error()));
  std::unique_ptr<Gateway> g(
      new Gateway(std::move(options), packets, std::move(*tls), std::move(*listener)));
  if (!g->options_.quic.empty()) {
    QuicServerOptions q;
    q.listen = g->options_.quic;
    q.cert_file = g->options_.certFile;
    q.key_file = g->options_.keyFile;
    // The protocols the profile offers the client for the path.
    if (g->options_.profile) {
      // A profile that does not decode or lists no protocols leaves q.alpn at its default and does
      // not fail the start.
      if (auto p = engine::decodeProfile(*g->options_.profile); p && !p->UDP.ALPN.empty()) {
        q.alpn = p->UDP.ALPN;
      }
    }
    // The callback holds a bare pointer, so the QUIC server has to end before the gateway does;
    // Shutdown resets it.
    q.attach = [gw = g.get()](const std::string& token) { return gw->TunnelFor(token); };
    q.packets = &packets;
    q.faults = &g->faults_;
    auto quic = QuicServer::Start(std::move(q));
    if (!quic) return std::unexpected(quic.error());
    g->quic_ = std::move(*quic);
    core::logf("gateway: quic on {}", g->quic_->Address().ToString());
  }
  if (!g->options_.control.empty()) {
    // Comes after quic_ is set, because Command reads quic_ without a lock.
    auto control = ControlServer::Start(g->options_.control,
                                        [gw = g.get()](std::string_view w) { return gw->Command(w); });
    if (!control) return std::unexpected(control.error());
    g->control_ = std::move(*control);
  }
  g->wg_.Add(1);
  core::Go("gateway accept", [gw = g.get()] {
    core::ScopeExit done([gw] { gw->wg_.Done(); });
    gw->AcceptLoop();
  });
  core::logf("gateway: listening on {}", g->Address());
  return g;
}

// sessions_ is built from options_, not from the moved-from parameter, so options_ must stay
// declared before it.
Gateway::Gateway(Options options, PacketSide& packets, std::unique_ptr<TlsServerContext> tls,
                 std::unique_ptr<net::TcpListener> listener)
    : options_(std::move(options)),
      packets_(packets),
      tls_(std::move(tls)),
      listener_(std::move(listener)),
      sessions_(AddressPool(options_.push.pool), options_.resumeWindow) {}

Gateway::~Gateway() { Shutdown(); }

std::string Gateway::Address() const { return listener_->LocalAddr().ToString(); }

std::optional<net::SocketAddr> Gateway::QuicAddress() const {
  if (!quic_) return std::nullopt;
  return quic_->Address();
}

std::uint64_t Gateway::QuicDatagrams() const { return quic_ ? quic_->DatagramsReceived() : 0; }

std::shared_ptr<Tunnel> Gateway::TunnelFor(const std::string& token) {
  // A token the session store rejects gives null even while byToken_ still has an entry for it.
  if (!sessions_.Valid(token)) return nullptr;
  std::lock_guard lock(mu_);
  auto it = byToken_.find(token);
  return it == byToken_.end() ? nullptr : it->second.lock();
}

// A second call, such as the destructor's after an explicit Shutdown, returns at the flag. Serve
// and Connect check the same flag under mu_ before they register, so a stream or tunnel is either
// in the copies taken below or turned away. The final wait also covers tasks still in their
// handshake, which are in neither set.
void Gateway::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  // Goes first: its destructor waits for its tasks, so no command runs while the rest is taken
  // down.
  control_.reset();
  listener_->Close();
  // Tunnels are told before the streams close, while the disconnect frame can still go out.
  for (auto& t : Tunnels()) t->Disconnect();
  for (auto& s : Streams()) s->Close();
  wg_.Wait();
  quic_.reset();
}

std::string Gateway::Command(std::string_view word) {
  if (word == "drop") {
    for (auto& s : Streams()) s->Close();
  } else if (word == "silent") {
    faults_.silent = true;
  } else if (word == "refuse-logins") {
    faults_.refuseLogins = true;
  } else if (word == "disconnect") {
    for (auto& t : Tunnels()) t->Disconnect();
  } else if (word == "renumber") {
    sessions_.Renumber();
  } else if (word == "block-udp") {
    faults_.blockUdp = true;
  } else if (word == "silent-udp") {
    faults_.silentUdp = true;
  } else if (word == "lose-udp") {
    faults_.loseUdp = true;
  } else if (word == "refuse-attach") {
    faults_.refuseAttach = true;
  } else if (word == "drop-udp") {
    if (quic_) quic_->CloseAll();
  } else if (word == "hang-after-hello") {
    faults_.hangAfterHello = true;
  } else if (word == "reset-after-hello") {
    faults_.resetAfterHello = true;
  } else if (const auto kb = ResetAfterKb(word)) {
    faults_.resetAfterBytes = *kb * 1024;
  } else if (word == "normal") {
    faults_.silent = false;
    faults_.refuseLogins = false;
    faults_.blockUdp = false;
    faults_.silentUdp = false;
    faults_.loseUdp = false;
    faults_.refuseAttach = false;
    faults_.hangAfterHello = false;
    faults_.resetAfterHello = false;
    faults_.resetAfterBytes = 0;
  } else {
    return "error: unknown command (drop, silent, refuse-logins, disconnect, renumber, "
           "block-udp, silent-udp, lose-udp, refuse-attach, drop-udp, hang-after-hello, "
           "reset-after-hello, reset-after-kb N, normal)";
  }
  return "ok";
}

// The copies share ownership, so the caller can close streams without mu_, which the stream tasks
// need to take themselves out of the set.
std::vector<std::shared_ptr<net::Conn>> Gateway::Streams() {
  std::lock_guard lock(mu_);
  return {streams_.begin(), streams_.end()};
}

std::vector<std::shared_ptr<Tunnel>> Gateway::Tunnels() {
  std::lock_guard lock(mu_);
  return {tunnels_.begin(), tunnels_.end()};
}

void Gateway::AcceptLoop() {
  while (true) {
    auto tcp = listener_->Accept();
    if (!tcp) {
      if (!tcp.error().Is(core::ErrorKind::kClosed)) core::logf("gateway: accept: {}", tcp.error().text());
      return;
    }
    // std::function needs a copyable task, so the stream travels in a shared holder.
    auto holder = std::make_shared<std::unique_ptr<net::TcpConn>>(std::move(*tcp));
    wg_.Add(1);
    core::Go("gateway stream", [this, holder] {
      core::ScopeExit done([this] { wg_.Done(); });
      Serve(std::move(*holder));
    });
  }
}

bool Gateway::Track(const std::shared_ptr<net::Conn>& conn) {
  std::lock_guard lock(mu_);
  if (shutdown_) return false;
  streams_.insert(conn);
  return true;
}

void Gateway::Forget(const std::shared_ptr<net::Conn>& conn) {
  std::lock_guard lock(mu_);
  streams_.erase(conn);
}

void Gateway::AnswerHello(std::unique_ptr<net::TcpConn> tcp, bool reset) {
  std::shared_ptr<net::TcpConn> held(std::move(tcp));
  if (!Track(held)) return;
  core::logf("gateway: {} the stream from {} after its hello", reset ? "resetting" : "holding",
             held->RemoteAddr() ? held->RemoteAddr()->ToString() : "?");
  AnswerHelloAsAFilter(*held, reset, options_.handshakeLimit);
  Forget(held);
}

void Gateway::Serve(std::unique_ptr<net::TcpConn> tcp) {
  if (faults_.hangAfterHello || faults_.resetAfterHello) {
    return AnswerHello(std::move(tcp), faults_.resetAfterHello);
  }
  const std::string peer = tcp->RemoteAddr() ? tcp->RemoteAddr()->ToString() : "?";
  std::unique_ptr<net::Conn> raw;
  if (const std::uint64_t budget = faults_.resetAfterBytes) {
    raw = std::make_unique<ResetAfterBytes>(std::move(tcp), budget);
  } else {
    raw = std::move(tcp);
  }
  auto tls = TlsServerConn::Accept(*tls_, std::move(raw), options_.handshakeLimit);
  if (!tls) {
    core::logf("gateway: handshake with {}: {}", peer, tls.error().text());
    return;
  }
  std::shared_ptr<net::Conn> conn(std::move(*tls));
  if (!Track(conn)) return;
  core::ScopeExit forget([&] { Forget(conn); });
  net::BufferedReader reader(*conn);
  while (true) {
    auto req = ReadHttpRequest(reader);
    if (!req) {
      core::dbgf("gateway: stream from {} ended: {}", peer, req.error().text());
      break;
    }
    if (faults_.silent) continue;  // heard, never answered
    if (Handle(conn, reader, *req) == Next::kClose) break;
  }
  conn->Close();
}

Gateway::Next Gateway::Handle(const std::shared_ptr<net::Conn>& shared,
                              net::BufferedReader& reader, const HttpRequest& req) {
  net::Conn& conn = *shared;
  if (core::DebugEnabled()) {
    std::string names;
    for (const net::HttpHeader& h : req.headers) names += (names.empty() ? "" : ", ") + h.name;
    core::dbgf("gateway: {} {} with the headers {}", req.method, req.target, names);
  }
  if (!options_.key.empty() &&
      !KnockAccepted(req.Cookie("sessionid"), options_.key, options_.knockStep, UnixNow())) {
    core::logf("gateway: {} {} without a valid knock", req.method, req.target);
    return Reply(conn, NotFoundPage()) ? Next::kKeep : Next::kClose;
  }
  if (req.method == "POST" && req.target == "/") {
    return Reply(conn, XmlReply(AuthRequestDocument())) ? Next::kKeep : Next::kClose;
  }
  if (req.method == "POST" && req.target == "/auth") return Login(conn, req);
  if (req.method == "GET" && req.target == "/profile") return Profile(conn, req);
  if (req.method == "CONNECT" && req.target == "/CSCOSSLC/tunnel") return Connect(shared, reader, req);
  return Reply(conn, NotFoundPage()) ? Next::kKeep : Next::kClose;
}

Gateway::Next Gateway::Login(net::Conn& conn, const HttpRequest& req) {
  auto creds = ParseAuthReply(req.body);
  // Stays the answer for an unreadable body, refused logins, an unknown user and a wrong password
  // alike. A user's own error text replaces it only after the password has matched.
  std::string error = "Login failed";
  if (creds && !faults_.refuseLogins) {
    auto it = options_.users.find(creds->user);
    if (it != options_.users.end() && it->second.password == creds->password) {
      if (it->second.error.empty()) {
        HttpReply r = XmlReply(AuthCompleteDocument());
        r.headers.emplace_back("Set-Cookie", "webvpncontext=00@default; path=/; Secure");
        r.headers.emplace_back("Set-Cookie",
                               "webvpn=" + sessions_.Create(creds->user) + "; path=/; Secure");
        core::logf("gateway: login of {}", creds->user);
        return Reply(conn, r) ? Next::kKeep : Next::kClose;
      }
      error = it->second.error;
    }
  }
  core::logf("gateway: login of {} refused: {}", creds ? creds->user : "(no user)", error);
  return Reply(conn, XmlReply(AuthErrorDocument(error))) ? Next::kKeep : Next::kClose;
}

Gateway::Next Gateway::Profile(net::Conn& conn, const HttpRequest& req) {
  if (!options_.profile) {
    // Like a plain web server without the endpoint: a page, and the stream ends.
    (void)Reply(conn, NotFoundPage(/*close=*/true));
    return Next::kClose;
  }
  if (!sessions_.Valid(req.Cookie("webvpn"))) {
    // The not-found page with its status changed to 401; unlike the case above, the stream stays
    // open.
    HttpReply r = NotFoundPage();
    r.code = 401;
    r.reason = "Unauthorized";
    return Reply(conn, r) ? Next::kKeep : Next::kClose;
  }
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = *options_.profile;
  return Reply(conn, r) ? Next::kKeep : Next::kClose;
}

Gateway::Next Gateway::Connect(const std::shared_ptr<net::Conn>& shared,
                               net::BufferedReader& reader, const HttpRequest& req) {
  net::Conn& conn = *shared;
  const std::string token = req.Cookie("webvpn");
  auto address = sessions_.BeginTunnel(token);
  if (!address) {
    core::logf("gateway: tunnel refused: unknown or expired session");
    (void)net::WriteString(conn, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n");
    return Next::kClose;
  }
  // Set up only once BeginTunnel has succeeded, so a refused token is not ended. It runs after the
  // guard below, when the tunnel is already out of both containers.
  core::ScopeExit end([&] { sessions_.EndTunnel(token); });
  // Known before the client hears the answer, so a disconnect right after it finds it.
  auto tunnel = std::make_shared<Tunnel>(shared, reader, *address, faults_,
                                         options_.push.dpdInterval);
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return Next::kClose;
    tunnels_.insert(tunnel);
    byToken_[token] = tunnel;
  }
  core::ScopeExit forget([&] {
    std::lock_guard lock(mu_);
    tunnels_.erase(tunnel);
    // A client that resumes its session may have put a newer tunnel under this token. Erasing by
    // token alone would hide that one from TunnelFor.
    if (auto it = byToken_.find(token); it != byToken_.end() && it->second.lock() == tunnel) {
      byToken_.erase(it);
    }
  });
  if (!tunnel->WriteHead(ConnectAnswer(options_.push, *address))) return Next::kClose;

  core::logf("gateway: tunnel up for {}", address->ToString());
  // Attached after the answer's head is written, so the packet side does not have the tunnel while
  // the HTTP answer is going out. Run then holds this task until the tunnel ends, and the stream
  // does not return to HTTP.
  packets_.Attach(tunnel);
  tunnel->Run(packets_);
  packets_.Detach(tunnel);
  core::logf("gateway: tunnel down for {}", address->ToString());
  return Next::kClose;
}

}  // namespace hushway::gateway
