/*
 * Answers the app's account requests over HTTPS. Start loads the certificate, opens the listener
 * and the optional control socket, then runs an accept task, which gives each connection a task of
 * its own. Serve does the TLS handshake and passes requests one after another to Handle, which
 * picks the reply by method and path. Logins redeem a proof-of-work challenge and get a bearer
 * token, which the account and logout requests then present. Control commands set atomic flags
 * that the streams read. The wait group counts the accept and stream tasks, so Shutdown can wait
 * until none uses the service.
 */
#include "tools/accountd/accountd.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/log.h"
#include "core/task.h"
#include "engine/net/buffered_reader.h"

namespace hushway::accountd {
namespace {

using gateway::HttpReply;
using gateway::HttpRequest;

HttpReply Json(int code, std::string reason, const core::json::OrderedJson& body) {
  HttpReply r;
  r.code = code;
  r.reason = std::move(reason);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = core::json::Dump(body);
  return r;
}

HttpReply LoginRefused(int code, std::string reason, std::string_view error) {
  return Json(code, std::move(reason), {{"ok", false}, {"error", error}});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%21" becomes 2 * 16 + 1 = 33, which is "!". A "%" without two hex digits after it, as in "100%"
// or "%4", stays as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "Bearer <token>" from Authorization, or the X-App-Token header.
std::string BearerToken(const HttpRequest& req) {
  const std::string auth = req.Header("Authorization");
  // 7 is the length of "Bearer ". The match is case-sensitive; an Authorization value of another
  // form falls through to X-App-Token.
  if (auth.starts_with("Bearer ")) return auth.substr(7);
  return req.Header("X-App-Token");
}

}  // namespace

// Splits at "&" and "=" before unescaping, so escaped separators stay inside their field:
// "password=p%26ss+w%3Drd" gives "p&ss w=rd". Unescaping first would cut that value apart.
std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (!pair.empty()) {
      // Without "=", eq is npos: the whole pair becomes the key, with an empty value. "a&&b=1"
      // gives {a: "", b: "1"}, the empty pair being skipped.
      out[Unescape(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

core::Result<std::unique_ptr<AccountService>> AccountService::Start(Options options) {
  auto tls = gateway::TlsServerContext::Load(options.certFile, options.keyFile);
  if (!tls) return std::unexpected(tls.error());
  auto listener = net::TcpListener::Listen(options.listen);
  if (!listener) {
    return core::Fail(core::Error::Wrap("listen " + options.listen + ": ", listener.error()));
  }
  // From here the destructor cleans up: if the control server fails below, dropping s runs
  // Shutdown, which closes the listener.
  std::unique_ptr<AccountService> s(
      new AccountService(std::move(options), std::move(*tls), std::move(*listener)));
  if (!s->options_.control.empty()) {
    auto control = gateway::ControlServer::Start(
        s->options_.control, [svc = s.get()](std::string_view w) { return svc->Command(w); });
    if (!control) return std::unexpected(control.error());
    s->control_ = std::move(*control);
  }
  // Counted before the task starts, so a Shutdown right after Start can't find the count at zero
  // and return early. The task holds a bare pointer and relies on that wait to outlive its use.
  s->wg_.Add(1);
  core::Go("accountd accept", [svc = s.get()] {
    core::ScopeExit done([svc] { svc->wg_.Done(); });
    svc->AcceptLoop();
  });
  core::logf("accountd: listening on {}", s->Address());
  return s;
}

// Clock and lifetime come from options_, since the parameter has been moved from by then. This
// needs options_ to stay declared before challenges_ in the class.
AccountService::AccountService(Options options, std::unique_ptr<gateway::TlsServerContext> tls,
                               std::unique_ptr<net::TcpListener> listener)
    : options_(std::move(options)),
      tls_(std::move(tls)),
      listener_(std::move(listener)),
      challenges_(*options_.clock, options_.powLifetime) {}

AccountService::~AccountService() { Shutdown(); }

std::string AccountService::Address() const { return listener_->LocalAddr().ToString(); }

// A repeated call returns at once, as when the destructor runs after an explicit Shutdown. Streams
// still in their handshake are not in streams_; Serve sees shutdown_ afterwards and leaves.
void AccountService::Shutdown() {
  std::vector<std::shared_ptr<net::Conn>> streams;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    // Copied so that closing and waiting happen without mu_: finishing streams need it to remove
    // themselves, and holding it through Wait would deadlock. The shared pointers keep the
    // connections alive meanwhile.
    streams.assign(streams_.begin(), streams_.end());
  }
  // Wakes streams held in the slow delay, which closing their connection would not do.
  stopping_.Signal();
  control_.reset();
  listener_->Close();
  for (auto& s : streams) s->Close();
  wg_.Wait();
}

// Faults add up: after "slow" and "locked" both are in force until "normal" clears the four flags.
// An unknown word changes nothing.
std::string AccountService::Command(std::string_view word) {
  if (word == "slow") {
    slow_ = true;
  } else if (word == "unavailable") {
    unavailable_ = true;
  } else if (word == "rate_limited") {
    rateLimited_ = true;
  } else if (word == "locked") {
    locked_ = true;
  } else if (word == "normal") {
    slow_ = unavailable_ = rateLimited_ = locked_ = false;
  } else {
    return "error: unknown command (slow, unavailable, rate_limited, locked, normal)";
  }
  return "ok";
}

void AccountService::AcceptLoop() {
  while (true) {
    auto tcp = listener_->Accept();
    if (!tcp) {
      // An error ends the loop whatever its kind; kClosed does so without a log line.
      if (!tcp.error().Is(core::ErrorKind::kClosed)) {
        core::logf("accountd: accept: {}", tcp.error().text());
      }
      return;
    }
    // A lambda that captured the unique_ptr itself would be move-only; the shared holder keeps it
    // copyable.
    auto holder = std::make_shared<std::unique_ptr<net::Conn>>(std::move(*tcp));
    // The accept task still holds its own count here, so the count can't touch zero between two
    // streams.
    wg_.Add(1);
    core::Go("accountd stream", [this, holder] {
      core::ScopeExit done([this] { wg_.Done(); });
      Serve(std::move(*holder));
    });
  }
}

void AccountService::Serve(std::unique_ptr<net::Conn> tcp) {
  // Read before tcp is moved into the handshake, whose failure message needs it.
  const std::string peer = tcp->RemoteAddr() ? tcp->RemoteAddr()->ToString() : "?";
  auto tls = gateway::TlsServerConn::Accept(*tls_, std::move(tcp), std::chrono::seconds(15));
  if (!tls) {
    core::logf("accountd: handshake with {}: {}", peer, tls.error().text());
    return;
  }
  std::shared_ptr<net::Conn> conn(std::move(*tls));
  {
    // Check and insert share one lock with Shutdown's copy: either Shutdown finds this stream and
    // closes it, or the stream sees shutdown_ and leaves.
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    streams_.insert(conn);
  }
  core::ScopeExit forget([&] {
    std::lock_guard lock(mu_);
    streams_.erase(conn);
  });
  net::BufferedReader reader(*conn);
  while (true) {
    auto req = gateway::ReadHttpRequest(reader);
    if (!req) break;
    // The wait comes before Handle, so a fault switched on meanwhile shows in the held answer. A
    // true result means the service is stopping.
    if (slow_ && stopping_.WaitFor(options_.slowDelay)) break;
    const HttpReply reply = Handle(*req);
    conn->SetWriteDeadline(net::After(std::chrono::seconds(15)));
    if (!net::WriteString(*conn, reply.Format())) break;
  }
  // Closed explicitly, because Shutdown may still hold a copy of the pointer.
  conn->Close();
}

// "/api/pow.php?scope=app_login" splits into the path and "scope=app_login". The unavailable fault
// comes before routing, so unknown paths get 503 too; a known path with the wrong method gets the
// not-found page.
HttpReply AccountService::Handle(const HttpRequest& req) {
  const std::size_t q = req.target.find('?');
  const std::string path = req.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  if (unavailable_) return LoginRefused(503, "Service Unavailable", "unavailable");
  if (req.method == "GET" && path == "/api/pow.php") return Pow(query);
  if (req.method == "POST" && path == "/api/app_login.php") return Login(req);
  if (req.method == "GET" && path == "/api/account.php") return AccountInfo(req);
  if (req.method == "POST" && path == "/api/app_logout.php") return Logout(req);
  if (req.method == "GET" && path == "/api/servers.php") return Servers();
  return gateway::NotFoundPage();
}

// The scope must be present and not empty, but its value is not compared or stored with the
// challenge.
HttpReply AccountService::Pow(std::string_view query) {
  const auto form = ParseForm(query);
  const auto scope = form.find("scope");
  if (scope == form.end() || scope->second.empty()) {
    return LoginRefused(400, "Bad Request", "pow_required");
  }
  return Json(200, "OK", {{"challenge", challenges_.Issue()}, {"bits", options_.powBits}});
}

// The order of checks decides the error: rate limit, proof, credentials, lock, plan. A
// rate-limited login leaves its challenge unspent, while a wrong password uses it up.
HttpReply AccountService::Login(const HttpRequest& req) {
  if (rateLimited_) return LoginRefused(429, "Too Many Requests", "rate_limited");
  const auto form = ParseForm(req.body);
  auto field = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string user = field("username");
  const std::string challenge = field("pow_challenge");
  const std::string nonce = field("pow_nonce");
  auto refuse = [&](int code, std::string reason, std::string_view error) {
    core::logf("accountd: login of {} from device {}: {}", user, field("device_id"), error);
    return LoginRefused(code, std::move(reason), error);
  };
  // Refused before Redeem, so a form without a nonce does not spend its challenge.
  if (challenge.empty() || nonce.empty()) return refuse(400, "Bad Request", "pow_required");
  switch (challenges_.Redeem(challenge, nonce, options_.powBits)) {
    case Redeemed::kAccepted:
      break;
    case Redeemed::kInvalid:
      return refuse(400, "Bad Request", "pow_invalid");
    case Redeemed::kReused:
      return refuse(400, "Bad Request", "pow_reused");
    case Redeemed::kExpired:
      return refuse(400, "Bad Request", "pow_expired");
  }
  const auto it = options_.accounts.find(user);
  // An unknown user and a wrong password get the same answer. The lock and the plan are looked at
  // after this, so they show up just for a correct password.
  if (it == options_.accounts.end() || it->second.password != field("password")) {
    return refuse(401, "Unauthorized", "invalid_credentials");
  }
  const Account& a = it->second;
  if (a.locked || locked_) return refuse(423, "Locked", "locked");
  if (a.plan.empty()) return refuse(403, "Forbidden", "no_hush_plan");
  core::logf("accountd: login of {} from device {}: ok", user, field("device_id"));
  return Json(200, "OK", {{"ok", true}, {"token", tokens_.Issue(user)}, {"username", user},
                          {"tier", a.tier}, {"active", a.active}, {"plan", a.plan}});
}

HttpReply AccountService::AccountInfo(const HttpRequest& req) {
  const auto owner = tokens_.Owner(BearerToken(req));
  if (!owner) return Json(401, "Unauthorized", {{"found", false}});
  // at() finds the account: tokens are issued for names found in options_.accounts, which is
  // const.
  return Json(200, "OK", AccountRecord(options_.accounts.at(*owner)));
}

HttpReply AccountService::Logout(const HttpRequest& req) {
  const std::string token = BearerToken(req);
  // Logging out twice with one token gives 401 the second time, as the first call revoked it.
  if (!tokens_.Owner(token)) return Json(401, "Unauthorized", {{"ok", false}});
  tokens_.Revoke(token);
  core::logf("accountd: logout");
  return Json(200, "OK", {{"ok", true}});
}

// The bytes go out unparsed, so an edit to the file shows in the next reply, and so does broken
// JSON.
HttpReply AccountService::Servers() {
  std::ifstream f(options_.serversFile, std::ios::binary);
  if (!f) return Json(500, "Internal Server Error", {{"error", "no server list"}});
  std::ostringstream all;
  all << f.rdbuf();
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = all.str();
  return r;
}

}  // namespace hushway::accountd
