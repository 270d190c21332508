#include "app/commands.h"

#include <span>

#include "app/fingerprint.h"

namespace hushway::app {
namespace {

struct Command {
  const char* name;
  const char* synopsis;
  int (*run)(std::span<const std::string> args, std::ostream& out, std::ostream& err);
};

int Fingerprint(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  return RunFingerprint(args, out, err);
}

constexpr Command kCommands[] = {
    {"fingerprint", "fingerprint --tcp HOST[:PORT]   show the TLS hello this client sends",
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
