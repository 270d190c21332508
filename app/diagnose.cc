#include "app/diagnose.h"

#include <fmt/format.h>

#include <ctime>

#include "app/commands.h"
#include "app/last_check.h"
#include "app/program_text.h"
#include "app/system_info.h"
#include "engine/auth.h"
#include "hushway/build_settings.h"

namespace hushway::app {
namespace {

struct DiagnoseOptions {
  std::string server = build::kDefaultGateway;
  bool json = false;
  std::optional<std::string> loginUser;
};

core::Result<DiagnoseOptions> Parse(std::span<const std::string> args) {
  DiagnoseOptions o;
  bool serverGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--login") {
      if (i + 1 >= args.size() || args[i + 1].empty())
        return core::Fail("--login needs a user name");
      o.loginUser = args[++i];
    } else if (a.starts_with("-") || serverGiven || a.empty()) {
      return core::Fail(fmt::format("unexpected \"{}\"", a));
    } else {
      o.server = a;
      serverGiven = true;
    }
  }
  return o;
}

core::Result<std::string> Password(std::istream& in) {
  if (auto env = EnvironmentText("HUSHWAY_PASSWORD")) return std::move(*env);
  std::string line;
  if (!std::getline(in, line)) {
    return core::Fail("--login: no password in HUSHWAY_PASSWORD or on standard input");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// One step as a line of the report, printed as soon as it is judged.
void PrintStep(std::ostream& out, const CheckStep& s) { out << FormatStep(s) << std::flush; }

}  // namespace

int RunDiagnose(std::span<const std::string> args, std::istream& in, std::ostream& out,
                std::ostream& err, const CheckLimits& limits) {
  auto o = Parse(args);
  if (!o) {
    err << "diagnose: " << o.error().text() << "\n"
        << "usage: hushway diagnose [SERVER] [--json] [--login USER]\n";
    return kExitUsage;
  }
  CheckRequest request{.server = o->server, .login = std::nullopt};
  if (o->loginUser) {
    auto pass = Password(in);
    if (!pass) {
      err << "diagnose: " << pass.error().text() << "\n";
      return kExitUsage;
    }
    request.login = CheckLogin{*o->loginUser, std::move(*pass)};
  }
  // The check knocks as the program's sessions do.
  engine::SetGatewayKey(std::string(build::kGatewayKey));
  if (!o->json) out << fmt::format("checking the path to {}\n", request.server) << std::flush;
  const ConnectionCheck check = RunConnectionCheck(request, limits, [&](const CheckStep& s) {
    if (!o->json) PrintStep(out, s);
  });
  if (o->json) {
    out << core::json::Dump(ToJson(check)) << "\n";
  } else {
    out << Summary(check) << "\n";
  }
  if (auto kept = SaveLastCheck(dataFolder(configDir()), check, std::time(nullptr)); !kept) {
    err << "diagnose: the report was not kept for the support bundle: " << kept.error().text()
        << "\n";
  }
  return check.FirstFailure() ? kExitFailed : kExitOk;
}

}  // namespace hushway::app
