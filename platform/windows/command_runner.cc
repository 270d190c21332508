#include "platform/windows/command_runner.h"

#include <fmt/format.h>

#include "engine/net/http_response.h"

namespace hushway::platform::windows {
namespace {

std::string Joined(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

}  // namespace

std::string ExitStatusText(std::uint32_t code) {
  if (code < 65536) return fmt::format("exit status {}", code);
  return fmt::format("exit status {:#x}", code);
}

core::Status run(CommandRunner& runner, const std::vector<std::string>& args) {
  auto exit = runner.Execute(args);
  if (!exit) {
    // A time-out stays recognisable as one.
    return core::Fail(fmt::format("{}: {} ()", Joined(args), exit.error().text()),
                      exit.error().kind());
  }
  if (exit->code == 0) return {};
  return core::Fail(fmt::format("{}: {} ({})", Joined(args), ExitStatusText(exit->code),
                                net::TrimSpace(exit->output)));
}

core::Result<std::string> runOutput(CommandRunner& runner, const std::vector<std::string>& args) {
  auto exit = runner.Execute(args);
  if (!exit) return std::unexpected(exit.error());
  if (exit->code != 0) return core::Fail(ExitStatusText(exit->code));
  return std::move(exit->output);
}

}  // namespace hushway::platform::windows
