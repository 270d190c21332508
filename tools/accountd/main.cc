// hushway-accountd: the development account service for tests and the demo. See --help.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "tools/accountd/accountd.h"

namespace {

using namespace hushway;

constexpr const char* kUsage = R"(usage: hushway-accountd --cert FILE --key FILE --users FILE --servers FILE [options]

The development account service: HTTPS with /api/pow.php, /api/app_login.php, /api/account.php,
/api/app_logout.php and /api/servers.php, as the app signs in, shows the account and lists
locations. For tests and the demo only.

  --listen ADDR:PORT   where to listen (default 127.0.0.1:8444)
  --cert FILE          PEM certificate (chain) of the service
  --key FILE           PEM private key of the certificate
  --users FILE         {"users":[{"username":"ann","password":"pw","plan":"Hush Plus",
                       "tier":"plus","active":true,"status":"active","period_end":"...",
                       "next_billing_date":"...","subscription_status":1,
                       "account_status":"...","locked":false}]}; no plan: "no_hush_plan"
  --servers FILE       the catalogue served at /api/servers.php, as it is (read per request)
  --pow-bits N         leading zero bits each proof of work needs (default 16)
  --control PATH       Unix socket taking one-word commands: slow (answers wait 10 s),
                       unavailable (503 everywhere), rate_limited (logins get 429), locked
                       (logins get "locked"), normal
  --help               this text
Challenges are good for one login within 2 minutes. Logs go to standard error.
)";

// Set by the signal handler and polled by main.
std::atomic<bool> gStop{false};
// Just stores the flag: logging or shutting down takes locks, which a signal handler must not do.
extern "C" void OnSignal(int) { gStop = true; }

// With help set, the options come back unchecked and perhaps incomplete, so the caller must look
// at help before using them.
core::Result<accountd::Options> Parse(int argc, char** argv, bool& help) {
  accountd::Options o;
  std::string usersFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Tested before the value check, since it takes none. Directly after another option it is read
    // as that option's value: "--listen --help" sets the address.
    if (flag == "--help" || flag == "-h") {
      help = true;
      return o;
    }
    // Comes before the names are compared, so an unknown option at the end is reported as needing
    // a value.
    if (i + 1 >= argc) return core::Fail(fmt::format("{} needs a value", flag));
    const std::string value = argv[++i];
    if (flag == "--listen") {
      o.listen = value;
    } else if (flag == "--cert") {
      o.certFile = value;
    } else if (flag == "--key") {
      o.keyFile = value;
    } else if (flag == "--users") {
      usersFile = value;
    } else if (flag == "--servers") {
      o.serversFile = value;
    } else if (flag == "--pow-bits") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.powBits);
      // "16x" stops before the end of the text and is refused. "-1" parses, as powBits is signed,
      // so the sign needs its own check.
      if (ec != std::errc() || end != value.data() + value.size() || o.powBits < 0) {
        return core::Fail(fmt::format("--pow-bits wants a whole number, not \"{}\"", value));
      }
    } else if (flag == "--control") {
      o.control = value;
    } else {
      return core::Fail(fmt::format("unknown option {} (see --help)", flag));
    }
  }
  if (o.certFile.empty() || o.keyFile.empty() || usersFile.empty() || o.serversFile.empty()) {
    return core::Fail("--cert, --key, --users and --servers are required (see --help)");
  }
  // Read after the required options are known to be there, so a missing one is reported before
  // trouble with the file.
  auto accounts = accountd::LoadAccounts(usersFile);
  if (!accounts) return std::unexpected(accounts.error());
  o.accounts = std::move(*accounts);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  auto options = Parse(argc, argv, help);
  if (!options) {
    // Printed directly, as the logger is not yet set to standard error. Status 2 covers the
    // command line and the accounts file; 1 means the service could not start.
    std::fprintf(stderr, "hushway-accountd: %s\n", options.error().text().c_str());
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Comes before Start, so the listening address and a failed start reach standard error.
  core::Logger::Get().SetStderr(true);
  auto service = accountd::AccountService::Start(std::move(*options));
  if (!service) {
    core::logf("accountd: {}", service.error().text());
    return 1;
  }
  // Until here a signal ends the process in the default way. The handler can't wake the loop
  // below, which therefore looks at the flag every 200 ms.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  core::logf("accountd: shutting down");
  (*service)->Shutdown();
  return 0;
}
