// The connection check's report: the path to a gateway tried step by step, each step with a
// verdict, and a summary in plain words of where the path breaks. `hushway diagnose` prints
// it, the settings page shows it, and the support bundle carries the last one. Outside text
// in it (server names, the gateway's and the system's error texts) is only text: whoever shows
// it inserts it as such.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace hushway::app {

// The steps, in the order they run.
inline constexpr std::string_view kStepResolve = "resolve";      // name resolution
inline constexpr std::string_view kStepTcp = "tcp";              // TCP to port 443
inline constexpr std::string_view kStepTls = "tls";              // the gateway hello's handshake
inline constexpr std::string_view kStepGateway = "gateway";      // a knocked request answered
inline constexpr std::string_view kStepTransfer = "transfer";    // a short transfer on one stream
inline constexpr std::string_view kStepLogin = "login";          // only when asked for
inline constexpr std::string_view kStepUdp = "udp";              // anything back on UDP 443
inline constexpr std::string_view kStepQuic = "quic";            // the browser-shaped handshake
inline constexpr std::string_view kStepDatagrams = "datagrams";  // datagrams both ways

enum class StepStatus { kPass, kFail, kSkip };

struct CheckStep {
  std::string step;   // one of the kStep names
  std::string title;  // the step in words: "TLS handshake"
  StepStatus status = StepStatus::kSkip;
  std::string verdict;  // one word for programs: "ok", "hung", "reset", "timeout", ...
  std::string detail;   // what was seen, for people
  std::int64_t ms = 0;  // how long the step took

  bool operator==(const CheckStep&) const = default;
};

struct ConnectionCheck {
  std::string server;
  std::vector<CheckStep> steps;

  // The first step that failed; null when none did.
  const CheckStep* FirstFailure() const;
  bool operator==(const ConnectionCheck&) const = default;
};

// "pass", "fail", "skip".
std::string_view StatusName(StepStatus s);

// Where the path breaks, in plain words, from the first failure (and what the UDP steps say
// when the TLS path stands).
std::string Summary(const ConnectionCheck& check);

// {"server", "failedStep" (empty when none), "summary", "steps": [{"step", "title", "status",
// "verdict", "detail", "ms"}]}.
core::json::OrderedJson ToJson(const ConnectionCheck& check);
// One step as the page receives it while the check runs.
core::json::OrderedJson ToJson(const CheckStep& step);

// One step as a line of text: its mark ("ok", "FAILED", "skipped"), title, verdict and detail.
std::string FormatStep(const CheckStep& step);
// The report as text: one line per step, then the summary.
std::string FormatCheck(const ConnectionCheck& check);

}  // namespace hushway::app
