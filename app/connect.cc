#include "app/connect.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "app/local_engine.h"
#include "app/program_text.h"
#include "tunnelrpc/client.h"
#include "tunnelrpc/peer.h"
#include "core/json.h"
#include "core/log.h"
#include "core/path_text.h"
#include "engine/auth.h"
#include "engine/dialer.h"
#include "hushway/build_settings.h"

namespace hushway::app {
namespace {

SessionPlatform& Platform() {
  static SessionPlatform platform;
  return platform;
}

core::Result<std::vector<core::IPAddr>> ParseIPList(std::string_view text) {
  std::vector<core::IPAddr> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    auto ip = core::IPAddr::Parse(item);
    if (!ip) return core::Fail(fmt::format("--dns: \"{}\" is not an IP address", item));
    out.push_back(*ip);
    start = comma + 1;
  }
  return out;
}

core::Result<std::string> ReadToken(const std::string& path) {
  std::ifstream f(core::PathFromUtf8(path));
  std::string token;
  if (!f || !std::getline(f, token)) return core::Fail("cannot read the session token file");
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) return core::Fail("the session token file is empty");
  return token;
}

core::Result<std::string> Password(const ConnectOptions& o, std::istream& in) {
  if (o.passwordStdin) {
    std::string line;
    if (!std::getline(in, line)) return core::Fail("--password-stdin: nothing on standard input");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (auto env = EnvironmentText("HUSHWAY_PASSWORD")) return std::move(*env);
  if (!o.tokenFile.empty()) return std::string();
  return core::Fail("no password: pipe it with --password-stdin or set HUSHWAY_PASSWORD");
}

// Waits for the end of the session this command asked for, or a stop signal.
class Watch {
 public:
  // Each wakes the waiter only when the wait is over: a snapshot a second must not cost one.
  void Update(const engine::Snapshot& s) {
    Change([&] {
      last_ = s;
      // The service may still report the state from before the request, or another user's:
      // only a session of ours seen under way can end.
      if ((s.State == engine::kConnecting || s.State == engine::kConnected ||
           s.State == engine::kReconnecting) &&
          s.Reason != tunnelrpc::kOtherUserReason) {
        active_ = true;
      }
    });
  }
  void ConnectReturned(bool failed) {
    Change([&] {
      returned_ = true;
      failed_ = failed;
    });
  }
  void StopRequested() {
    Change([&] { stopRequested_ = true; });
  }
  // True when the user asked to stop; false when the session ended by itself.
  bool Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Over(); });
    return stopRequested_;
  }
  engine::Snapshot Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Whether a session of this command's was seen under way.
  bool Active() {
    std::lock_guard lock(mu_);
    return active_;
  }

 private:
  template <typename Fn>
  void Change(Fn change) {
    bool over = false;
    {
      std::lock_guard lock(mu_);
      change();
      over = Over();
    }
    if (over) cv_.notify_all();
  }
  bool Over() const { return stopRequested_ || (returned_ && Ended()); }  // guarded by mu_
  // Guarded by mu_. A kill switch that holds traffic is not an end: it waits for the user.
  bool Ended() const {
    if (failed_ && !active_) return true;
    if (last_.State == engine::kError) return !last_.Blocking;
    return active_ && last_.State == engine::kDisconnected;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  engine::Snapshot last_;  // guarded by mu_
  bool active_ = false;    // guarded by mu_
  bool returned_ = false;  // guarded by mu_
  bool failed_ = false;    // guarded by mu_
  bool stopRequested_ = false;  // guarded by mu_
};

bool SessionUnderWay(const std::string& state) {
  return state == engine::kConnecting || state == engine::kConnected ||
         state == engine::kReconnecting;
}

// The tunnel service when one answers and accepts this program; none otherwise (a refusal is
// logged: the service runs, but not for this copy of the program or this user).
std::unique_ptr<tunnelrpc::Client> ServiceBackend(const SessionPlatform& platform) {
  if (!platform.service.dial) return nullptr;
  auto client = tunnelrpc::Client::Dial(platform.service.dial);
  if (client) return std::move(*client);
  if (client.error().Is(core::ErrorKind::kServiceRefused)) {
    core::logf("tunnel backend: {} — using an in-process engine", client.error().text());
  }
  return nullptr;
}

}  // namespace

void SetSessionPlatform(SessionPlatform platform) { Platform() = std::move(platform); }

core::Result<ConnectOptions> ParseConnectArgs(std::span<const std::string> args) {
  ConnectOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> core::Result<std::string> {
      if (i + 1 >= args.size()) return core::Fail(a + " needs a value");
      return args[++i];
    };
    if (a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (a == "--no-reconnect") {
      o.reconnect = false;
    } else if (a == "--kill-switch") {
      o.killSwitch = true;
    } else if (a == "--block-ads") {
      o.blockAds = true;
    } else if (a == "--no-lan") {
      o.allowLAN = false;
    } else if (a == "--password") {
      return core::Fail(
          "passwords are not taken on the command line: use --password-stdin "
          "or HUSHWAY_PASSWORD");
    } else if (a == "--user" || a == "--proto" || a == "--reconnect-budget" || a == "--dns" ||
               a == "--session-token-file") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (a == "--user") {
        o.user = *v;
      } else if (a == "--proto") {
        if (*v != "tcp" && *v != "auto" && *v != "udp") {
          return core::Fail("--proto wants tcp, auto or udp");
        }
        o.proto = *v;
      } else if (a == "--reconnect-budget") {
        int n = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        if (ec != std::errc() || end != v->data() + v->size() || n < 1) {
          return core::Fail("--reconnect-budget wants a whole number of seconds");
        }
        o.reconnectBudget = std::chrono::seconds(n);
      } else if (a == "--dns") {
        auto list = ParseIPList(*v);
        if (!list) return std::unexpected(list.error());
        o.dns = std::move(*list);
      } else {
        o.tokenFile = *v;
      }
    } else if (!a.empty() && a.front() == '-') {
      return core::Fail(fmt::format("unknown option {}", a));
    } else if (o.server.empty()) {
      o.server = a;
    } else {
      return core::Fail(fmt::format("unexpected word \"{}\"", a));
    }
  }
  if (o.server.empty()) return core::Fail("connect needs a SERVER");
  return o;
}

int RunConnect(std::span<const std::string> args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  auto opts = ParseConnectArgs(args);
  if (!opts) {
    err << "hushway connect: " << opts.error().text() << "\n";
    return kExitUsage;
  }
  const SessionPlatform& platform = Platform();
  auto pass = Password(*opts, in);
  if (!pass) {
    err << "hushway connect: " << pass.error().text() << "\n";
    return kExitUsage;
  }
  std::string token;
  if (!opts->tokenFile.empty()) {
    auto t = ReadToken(opts->tokenFile);
    if (!t) {
      err << "hushway connect: " << t.error().text() << "\n";
      return kExitFailed;
    }
    token = std::move(*t);
  }
  core::Logger::Get().SetStderr(true);

  // What the observer writes to; declared before the engine, which may still publish until it
  // is gone.
  Watch watch;
  std::mutex outMu;
  bool outClosed = false;  // guarded by outMu
  // Watched from before anything is dialled until the end: a session that could not be stopped
  // must not start, and a second request while the session ends must not kill the program
  // before it has put the system back.
  std::unique_ptr<StopRequests> stops;
  if (platform.watchStopRequests) {
    auto watching = platform.watchStopRequests([&] { watch.StopRequested(); });
    if (!watching) {
      err << "hushway connect: cannot watch for stop requests (" << watching.error().text()
          << "); a session started now could not be stopped cleanly\n";
      return kExitFailed;
    }
    stops = std::move(*watching);
  }
  // The service carries the session when it answers; a session token to resume is a matter of
  // this process's own engine.
  std::shared_ptr<engine::Control> eng;
  if (token.empty()) eng = ServiceBackend(platform);
  if (eng) {
    const engine::Snapshot now = eng->Snapshot();
    // Another user's session: nothing of this command's may reach the service's engine.
    if (now.Reason == tunnelrpc::kOtherUserReason) {
      err << "hushway connect: " << tunnelrpc::kInUseByAnotherUser << "\n";
      return kExitFailed;
    }
    if (SessionUnderWay(now.State)) {
      err << "hushway connect: the Hushway service is " << now.State << " to " << now.Endpoint
          << " already; end that session with `hushway disconnect` first\n";
      return kExitFailed;
    }
  } else {
    if (!platform.parts.newDevice || !platform.parts.newRouter) {
      err << "hushway connect: this build has no tunnel adapter for this system\n";
      return kExitFailed;
    }
    if (platform.checkPrivileges) {
      if (auto st = platform.checkPrivileges(); !st) {
        err << "hushway connect: " << st.error().text() << "\n";
        return kExitFailed;
      }
    }
    if (platform.prepare) platform.prepare();
    auto local = newLocalEngine(platform);
    if (!token.empty()) local->SetResumeToken(token);
    eng = std::move(local);
  }
  eng->SetPolicy(opts->reconnect, opts->reconnectBudget, opts->killSwitch);
  eng->SetDNS(opts->dns);
  eng->SetBlockAds(opts->blockAds);
  eng->SetAllowLAN(opts->allowLAN);
  // Observed only from here: the settings above are not part of the session's story.
  eng->SetOnUpdate([&](const engine::Snapshot& s) {
    bool closedNow = false;
    {
      std::lock_guard lock(outMu);
      if (!outClosed) {
        out << core::json::Dump(engine::ToJson(s)) << "\n" << std::flush;
        // Nobody reads the snapshots any more (`hushway connect ... | head`): the session ends
        // as on a stop request, and the system is put back.
        closedNow = outClosed = !out;
      }
    }
    watch.Update(s);
    if (closedNow) {
      core::logf("connect: standard output is closed");
      watch.StopRequested();
    }
  });
  std::optional<core::Error> refused;  // written by the connect thread before it returns
  std::thread connect([&] {
    auto st = eng->Connect(opts->server, opts->user, *pass, "", opts->proto);
    if (!st) {
      core::logf("connect: {}", st.error().text());
      refused = st.error();
    }
    watch.ConnectReturned(!st);
  });
  const bool stopRequested = watch.Wait();
  if (stopRequested) core::logf("connect: stopping");
  const engine::Snapshot last = watch.Last();
  // The session is this command's: it started it, so it ends it, in the service too.
  eng->Disconnect();
  connect.join();
  eng->SetOnUpdate({});  // what it refers to ends with this call
  if (stopRequested) return kExitOk;
  // The service turned the request down before any attempt (another user's session, one
  // of this user's under way): no snapshot tells of it.
  if (refused && !watch.Active()) {
    err << "hushway connect: " << refused->text() << "\n";
    return kExitFailed;
  }
  return last.State == engine::kError ? kExitFailed : kExitOk;
}

int RunStatus(std::ostream& out, std::ostream& err) {
  auto eng = ServiceBackend(Platform());
  if (!eng) {
    err << "hushway status: no Hushway service answers\n";
    return kExitNoService;
  }
  if (!eng->HasState()) {
    err << "hushway status: the Hushway service answers but has sent no state\n";
    return kExitFailed;
  }
  out << core::json::Dump(engine::ToJson(eng->Snapshot())) << "\n";
  return kExitOk;
}

int RunDisconnect(std::ostream& err) {
  const SessionPlatform& platform = Platform();
  auto eng = ServiceBackend(platform);
  if (!eng) {
    std::vector<std::string> removed;
    const bool allowed = !platform.checkPrivileges || platform.checkPrivileges();
    if (platform.cleanUpAfterEndedSession && allowed) removed = platform.cleanUpAfterEndedSession();
    if (removed.empty()) {
      err << "hushway disconnect: no Hushway service answers\n";
      return kExitNoService;
    }
    err << "hushway disconnect: no Hushway service answers; removed what an ended session left:\n";
    for (const std::string& r : removed) err << "  " << r << "\n";
    return kExitOk;
  }
  if (!eng->HasState()) {
    err << "hushway disconnect: the Hushway service answers but has sent no state\n";
    return kExitFailed;
  }
  if (eng->Snapshot().Reason == tunnelrpc::kOtherUserReason) {
    err << "hushway disconnect: " << tunnelrpc::kInUseByAnotherUser << "\n";
    return kExitFailed;
  }
  eng->Disconnect();
  return kExitOk;
}

}  // namespace hushway::app
