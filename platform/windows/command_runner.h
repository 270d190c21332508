// How the router starts the system tools (route.exe, netsh.exe, ipconfig.exe): a narrow
// runner interface, the real one in command_runner_win.cc, and `run`, which turns a failed
// run into the text the router reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace hushway::platform::windows {

struct ProcessExit {
  std::uint32_t code = 0;
  std::string output;  // standard output and standard error together, as UTF-8
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts args[0] with the other texts as its arguments and waits for it to end. Fails only
  // when it cannot be started or does not end within the runner's time limit; a non-zero
  // exit code is a result, not a failure.
  virtual core::Result<ProcessExit> Execute(const std::vector<std::string>& args) = 0;
};

// A hung tool must not hold the router's lock for ever.
inline constexpr std::chrono::milliseconds kRunTimeLimit{30000};

// The real runner (Windows only, command_runner_win.cc). A bare program name is a system tool
// and starts from the Windows system directory ("route" is ...\system32\route.exe), never
// from the search path where a planted route.exe would win; a name with a folder starts as
// given. The process runs hidden, without a console window, and is ended when it outlives
// `limit`.
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(std::chrono::milliseconds limit = kRunTimeLimit) : limit_(limit) {}
  core::Result<ProcessExit> Execute(const std::vector<std::string>& args) override;

 private:
  const std::chrono::milliseconds limit_;
};

// "exit status 3"; from 65536 up in hexadecimal, as Windows status codes are read:
// "exit status 0xc0000005".
std::string ExitStatusText(std::uint32_t code);

// Runs a tool and discards its output. A failure reads "<arguments joined by blanks>: <run
// error> (<output without surrounding white space>)", the run error being the start failure
// or the exit status text.
core::Status run(CommandRunner& runner, const std::vector<std::string>& args);

// Runs a tool and returns its output. A failure is the bare run error, without the command
// line and output that `run` adds.
core::Result<std::string> runOutput(CommandRunner& runner, const std::vector<std::string>& args);

}  // namespace hushway::platform::windows
