// `hushway diagnose [SERVER] [--json] [--login USER]`: the connection check from the command
// line, each step printed as it is judged and then the summary (or the whole report as one
// JSON line), and the report kept for the support bundle. SERVER defaults to the built-in
// gateway. Only --login sends a password: the one in HUSHWAY_PASSWORD, else the first line of
// standard input; it is never taken on the command line.
#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "app/connection_check_steps.h"

namespace hushway::app {

// args are the words after "diagnose". Returns kExitOk when no step failed, kExitFailed when
// one did, kExitUsage for a command line it cannot run.
int RunDiagnose(std::span<const std::string> args, std::istream& in, std::ostream& out,
                std::ostream& err, const CheckLimits& limits = {});

}  // namespace hushway::app
