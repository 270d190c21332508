// hushway-gateway: the development gateway for tests and the demo. See --help.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "hushway/build_settings.h"
#include "tools/gateway/gateway.h"
#include "tools/gateway/responder.h"
#include "tools/gateway/tun_side.h"

namespace {

using namespace hushway;

// Printed by main for --help. Parse matches the flags by hand, so an option added there needs its
// entry here too. Of the defaults named in this text, Parse sets the pool's; the responder is
// chosen in main.
constexpr const char* kUsage =
    R"(usage: hushway-gateway --cert FILE --key FILE --users FILE [options]

The development gateway: TLS on TCP, the knock check with this build's gateway key, login,
/profile, CONNECT /CSCOSSLC/tunnel and CSTP. For tests and the demo only.

  --listen ADDR:PORT   where to listen (default 127.0.0.1:8443)
  --cert FILE          PEM certificate (chain) of the gateway
  --key FILE           PEM private key of the certificate
  --users FILE         one "user:password[:error text]" per line; with an error text the
                       right password gets that text instead of a session
  --profile FILE       JSON document served at /profile (without it: 404 and close)
  --push NAME=VALUE    a header pushed with every tunnel, repeatable (X-CSTP-DNS=10.8.0.1,
                       X-CSTP-Split-Include=10.0.0.0/255.0.0.0, X-Hushway-Tier=plus, ...)
  --pool CIDR          IPv4 pool of tunnel addresses; its first address is the gateway's
                       (default 10.8.0.0/24)
  --dpd SECONDS        interval of dead-peer requests to clients (default 30)
  --resume SECONDS     how long a session token stays valid after its tunnel ends (default 600)
  --tun NAME           forward tunnel packets through TUN device NAME (root; set forwarding
                       in the namespace yourself)
  --responder          answer ICMP echo and UDP echo itself (default; no root needed)
  --control PATH       Unix socket taking one-word commands: drop, silent, refuse-logins,
                       disconnect, renumber (next tunnels get new addresses), block-udp (QUIC
                       datagrams dropped both ways), silent-udp (taken, never sent),
                       lose-udp (every QUIC packet lost both ways, acknowledgements too),
                       refuse-attach, drop-udp (every QUIC connection closed),
                       hang-after-hello (new streams: the hello is heard, never answered),
                       reset-after-hello (new streams reset once their hello arrived),
                       reset-after-kb N (new streams reset after N KiB both ways), normal
  --quic ADDR:PORT     also serve the QUIC datagram path there (same certificate; UDP 443 is
                       where clients look): a session's token attaches it, datagrams carry its
                       packets; offer it in the profile ({"udp":{"enabled":true}})
  --debug              debug lines in the log
  --help               this text
Logs go to standard error.
)";

// The signal handler's one link to main, which looks at it every 200 ms. The handler does nothing
// but store a flag, since logging or shutting down inside a signal handler could interrupt code
// that holds a lock.
std::atomic<bool> gStop{false};
extern "C" void OnSignal(int) { gStop = true; }

// Reads in binary mode, so the bytes arrive unchanged. An empty file is no error and gives an
// empty string; a file that cannot be opened gives an error naming the path.
core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Fail(fmt::format("cannot read {}", path));
  std::ostringstream all;
  all << f.rdbuf();
  return all.str();
}

core::Result<std::int64_t> Seconds(std::string_view flag, std::string_view v) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be a number of at least 1. "30" passes; "30s" fails because parsing stops
  // at the s, "" and "+5" because no number is found, "0" by the last test, and a number too large
  // for 64 bits through ec.
  if (ec != std::errc() || end != v.data() + v.size() || n < 1) {
    return core::Fail(fmt::format("{} wants a whole number of seconds, not \"{}\"", flag, v));
  }
  return n;
}

struct Args {
  gateway::Options options;
  std::string tun;
  bool help = false;
};

// Walks the arguments once. A repeated option overwrites the earlier value, except --push, which
// adds up. The profile is read on the way, while the users file waits until the required options
// are known to be present.
core::Result<Args> Parse(int argc, char** argv) {
  Args a;
  a.options.key = build::kGatewayKey;
  a.options.knockStep = build::kKnockStepSeconds;
  // Dereferenced without a check because the literal is a valid network.
  a.options.push.pool = *core::IPNet::Parse("10.8.0.0/24");
  std::string usersFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      // Returns before the required options are checked, so --help works alone. Options after it
      // are not looked at, but a bad one before it has already failed.
      a.help = true;
      return a;
    }
    // Changes nothing, as the responder is the default: together with --tun, in either order, the
    // TUN device is used.
    if (flag == "--responder") continue;
    if (flag == "--debug") {
      core::SetDebug(true);
      continue;
    }
    // The flags without a value were handled above, so from here on the next argument belongs to
    // this flag and the index moves past it.
    if (i + 1 >= argc) return core::Fail(fmt::format("{} needs a value", flag));
    const std::string value = argv[++i];
    if (flag == "--listen") {
      a.options.listen = value;
    } else if (flag == "--cert") {
      a.options.certFile = value;
    } else if (flag == "--key") {
      a.options.keyFile = value;
    } else if (flag == "--users") {
      usersFile = value;
    } else if (flag == "--profile") {
      auto text = ReadFile(value);
      if (!text) return std::unexpected(text.error());
      a.options.profile = *text;
    } else if (flag == "--push") {
      // Splits at the first '=', so the value may hold more of them: "A=b=c" gives "A" and "b=c".
      // "A=" pushes an empty value, and "=b" is refused for want of a name.
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return core::Fail("--push wants NAME=VALUE");
      a.options.push.extra.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (flag == "--pool") {
      auto pool = core::IPNet::Parse(value);
      // AddressPool counts hosts in IPv4 networks only. A /29 has 8 addresses and is accepted; a
      // /30 has 4 and is refused.
      if (!pool || !pool->addr.Is4() || pool->prefix > 29) {
        return core::Fail("--pool wants an IPv4 network of at least 8 addresses, like 10.8.0.0/24");
      }
      a.options.push.pool = *pool;
    } else if (flag == "--dpd") {
      auto s = Seconds(flag, value);
      if (!s) return std::unexpected(s.error());
      a.options.push.dpdInterval = std::chrono::seconds(*s);
    } else if (flag == "--resume") {
      auto s = Seconds(flag, value);
      if (!s) return std::unexpected(s.error());
      a.options.resumeWindow = std::chrono::seconds(*s);
    } else if (flag == "--tun") {
      a.tun = value;
    } else if (flag == "--control") {
      a.options.control = value;
    } else if (flag == "--quic") {
      a.options.quic = value;
    } else {
      return core::Fail(fmt::format("unknown option {} (see --help)", flag));
    }
  }
  if (a.options.certFile.empty() || a.options.keyFile.empty() || usersFile.empty()) {
    return core::Fail("--cert, --key and --users are required (see --help)");
  }
  auto users = gateway::LoadUsers(usersFile);
  if (!users) return std::unexpected(users.error());
  a.options.users = std::move(*users);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = Parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "hushway-gateway: %s\n", args.error().text().c_str());
    // Status 2 means a bad command line or an input file that could not be read; 1 means the TUN
    // device or the gateway did not start.
    return 2;
  }
  if (args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  core::Logger::Get().SetStderr(true);

  // The gateway gets a reference to the packet side, so the responder and the TUN side are
  // declared before it and are destroyed after it.
  gateway::Responder responder;
  std::unique_ptr<gateway::TunSide> tun;
  gateway::PacketSide* packets = &responder;
  if (!args->tun.empty()) {
    // Opened before the options are moved into the gateway below, because it needs the pool from
    // them.
    auto side = gateway::TunSide::Open(args->tun, args->options.push.pool);
    if (!side) {
      core::logf("gateway: {}", side.error().text());
      return 1;
    }
    tun = std::move(*side);
    packets = tun.get();
  }

  auto gw = gateway::Gateway::Start(std::move(args->options), *packets);
  if (!gw) {
    core::logf("gateway: {}", gw.error().text());
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  core::logf("gateway: shutting down");
  (*gw)->Shutdown();
  return 0;
}
