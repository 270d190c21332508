#include "app/commands.h"

#include <iostream>
#include <span>

#include "app/buildinfo.h"
#include "app/connect.h"
#include "app/diagnose.h"
#include "app/fingerprint.h"
#include "app/fingerprint_local.h"
#include "app/fingerprint_quic.h"
#include "app/system_info.h"

namespace hushway::app {
namespace {

struct Command {
  const char* name;
  const char* synopsis;
  int (*run)(std::span<const std::string> args, std::ostream& out, std::ostream& err);
};

int Fingerprint(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return RunLocalFingerprint(out);
  if (args[0] == "--quic") return RunQuicFingerprint(args.subspan(1), out, err);
  return RunFingerprint(args, out, err);
}

int Connect(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  return RunConnect(args, std::cin, out, err);
}

int Status(std::span<const std::string>, std::ostream& out, std::ostream& err) {
  return RunStatus(out, err);
}

int Disconnect(std::span<const std::string>, std::ostream&, std::ostream& err) {
  return RunDisconnect(err);
}

int Diagnose(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  return RunDiagnose(args, std::cin, out, err);
}

int Version(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << "usage: hushway version\n";
    return kExitUsage;
  }
  out << "hushway " << buildinfo::EmbeddedVersion() << " (" << OSName() << "/" << ArchName()
      << ")\n";
  return kExitOk;
}

constexpr Command kCommands[] = {
    {"connect",
     "connect SERVER [--user NAME] [--password-stdin] [--proto tcp|auto|udp] [--no-reconnect]\n"
     "          [--reconnect-budget SECONDS] [--kill-switch] [--dns A,B] [--block-ads] [--no-lan]\n"
     "          [--session-token-file PATH]   run one session (in the service when it runs),\n"
     "          snapshots as JSON lines",
     Connect},
    {"status", "status   the service's state as one JSON line", Status},
    {"disconnect", "disconnect   end the service's session", Disconnect},
    {"version", "version   the program's version and system", Version},
    {"diagnose",
     "diagnose [SERVER] [--json] [--login USER]   check each step of the path to a gateway\n"
     "          and say where it breaks (the password for --login from HUSHWAY_PASSWORD or\n"
     "          standard input)",
     Diagnose},
    {"fingerprint",
     "fingerprint   check the hellos this client sends on both paths against their profiles\n"
     "  hushway fingerprint --tcp HOST[:PORT]   show the TLS hello this client sends\n"
     "  hushway fingerprint --quic PROFILE HOST:PORT [--sni NAME]   show the QUIC first flight",
     Fingerprint},
};

}  // namespace

std::string UsageText() {
  std::string text = "usage:\n";
  for (const Command& c : kCommands) text += std::string("  hushway ") + c.synopsis + "\n";
  return text;
}

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    for (const Command& c : kCommands) {
      if (args.front() == c.name) return c.run(std::span(args).subspan(1), out, err);
    }
    err << "hushway: unknown command \"" << args.front() << "\"\n";
  }
  err << UsageText();
  return kExitUsage;
}

}  // namespace hushway::app
