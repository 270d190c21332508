#include "app/connection_check.h"

#include <fmt/format.h>

#include <algorithm>

namespace hushway::app {
namespace {

const CheckStep* Find(const ConnectionCheck& c, std::string_view step) {
  const auto it = std::find_if(c.steps.begin(), c.steps.end(),
                               [&](const CheckStep& s) { return s.step == step; });
  return it == c.steps.end() ? nullptr : &*it;
}

// Where the TLS path breaks: the session cannot come up from here.
std::string StreamSummary(const CheckStep& s, const std::string& server) {
  const std::string& v = s.verdict;
  if (s.step == kStepResolve) {
    if (v == "tampered") {
      return fmt::format(
          "This network answers the name {} with an address that cannot be the gateway's ({}): "
          "it tampers with name lookups, so nothing reaches the gateway by its name.",
          server, s.detail);
    }
    return fmt::format(
        "The name {} could not be looked up ({}). Check that this device is online; if other "
        "sites open, this network's resolver blocks the name.",
        server, s.detail);
  }
  if (s.step == kStepTcp) {
    if (v == "timeout") {
      return fmt::format(
          "Connections to {} on port 443 go unanswered: this network, or a firewall on it, "
          "drops them. Another location may get through.",
          server);
    }
    if (v == "reset") {
      return fmt::format(
          "Connections to {} on port 443 are refused at once: something on the path resets "
          "them. Another location may get through.",
          server);
    }
    return fmt::format("No connection to {} on port 443 could be opened ({}).", server, s.detail);
  }
  if (s.step == kStepTls) {
    if (v == "hung") {
      return fmt::format(
          "{} takes the connection but never answers the secure handshake: a filter on this "
          "network holds connections that look like a VPN after their first message. Another "
          "location, or another network, may get through.",
          server);
    }
    if (v == "reset" || v == "closed") {
      return fmt::format(
          "{} takes the connection, but it is {} right after the first message of the secure "
          "handshake: a filter on this network recognises the handshake and cuts it.",
          server, v == "reset" ? "reset" : "closed");
    }
    if (v == "certificate") {
      return fmt::format(
          "Something other than the gateway answered the secure handshake: its certificate is "
          "not valid for {}. The connection is being intercepted, and Hushway sends nothing "
          "through it.",
          server);
    }
    return fmt::format("The secure handshake with {} failed ({}).", server, s.detail);
  }
  if (s.step == kStepGateway) {
    if (v == "refused") {
      return fmt::format(
          "{} answered, but not as a Hushway gateway: it did not accept this app's knock. "
          "Install the latest Hushway, or check the server's name.",
          server);
    }
    if (v == "hung") {
      return fmt::format(
          "The secure connection to {} stands, but the gateway's answer never came: something "
          "on the path holds the stream.",
          server);
    }
    return fmt::format("The secure connection to {} was cut before the gateway answered ({}).",
                       server, s.detail);
  }
  if (s.step == kStepTransfer) {
    if (v == "stalled") {
      return fmt::format(
          "The connection to {} works at first, then stalls ({}): this network throttles or "
          "freezes long connections. Sessions may drop and reconnect; another location may fare "
          "better.",
          server, s.detail);
    }
    return fmt::format(
        "The connection to {} works at first, then it is cut ({}): this network limits how "
        "much one connection may carry. Sessions may drop and reconnect; another location may "
        "fare better.",
        server, s.detail);
  }
  if (v == "rejected") {
    return fmt::format(
        "The path to {} works, but the gateway refused the login: check the "
        "username and password.",
        server);
  }
  return fmt::format("The path to {} works, but the login failed ({}).", server, s.detail);
}

// The TLS path stands; what the UDP steps add.
std::string DatagramSummary(const ConnectionCheck& c) {
  const std::string tcpWorks =
      fmt::format("The path to {} works: Hushway connects over TCP.", c.server);
  const CheckStep* udp = Find(c, kStepUdp);
  const CheckStep* quic = Find(c, kStepQuic);
  const CheckStep* datagrams = Find(c, kStepDatagrams);
  if (udp && udp->status == StepStatus::kFail) {
    return tcpWorks +
           " UDP port 443 is blocked on this network, so the connection stays on TCP "
           "(it works, a little slower).";
  }
  if (quic && quic->status == StepStatus::kFail) {
    return tcpWorks + fmt::format(
                          " UDP passes, but the QUIC handshake is stopped ({}), so the "
                          "connection stays on TCP.",
                          quic->detail);
  }
  if (datagrams && datagrams->status == StepStatus::kFail) {
    return tcpWorks +
           " The QUIC handshake passes, but datagrams do not come back both ways, so "
           "the connection stays on TCP.";
  }
  if (udp && udp->status == StepStatus::kSkip)
    return tcpWorks + " The UDP path was not checked (" + udp->detail + ").";
  if (datagrams && datagrams->status == StepStatus::kSkip) {
    return tcpWorks +
           " UDP 443 and the QUIC handshake pass too; whether datagrams pass both "
           "ways needs a signed-in check (" +
           datagrams->detail + ").";
  }
  return fmt::format(
      "Every step passed: Hushway connects from this network to {}, over TCP and "
      "UDP.",
      c.server);
}

}  // namespace

const CheckStep* ConnectionCheck::FirstFailure() const {
  const auto it = std::find_if(steps.begin(), steps.end(),
                               [](const CheckStep& s) { return s.status == StepStatus::kFail; });
  return it == steps.end() ? nullptr : &*it;
}

std::string_view StatusName(StepStatus s) {
  switch (s) {
    case StepStatus::kPass:
      return "pass";
    case StepStatus::kFail:
      return "fail";
    case StepStatus::kSkip:
      return "skip";
  }
  return "skip";
}

std::string Summary(const ConnectionCheck& c) {
  for (const CheckStep& s : c.steps) {
    if (s.status != StepStatus::kFail) continue;
    if (s.step == kStepUdp || s.step == kStepQuic || s.step == kStepDatagrams) break;
    return StreamSummary(s, c.server);
  }
  return DatagramSummary(c);
}

core::json::OrderedJson ToJson(const CheckStep& s) {
  core::json::OrderedJson j;
  j["step"] = s.step;
  j["title"] = s.title;
  j["status"] = StatusName(s.status);
  j["verdict"] = s.verdict;
  j["detail"] = s.detail;
  j["ms"] = s.ms;
  return j;
}

core::json::OrderedJson ToJson(const ConnectionCheck& c) {
  core::json::OrderedJson j;
  j["server"] = c.server;
  const CheckStep* failed = c.FirstFailure();
  j["failedStep"] = failed ? failed->step : "";
  j["summary"] = Summary(c);
  core::json::OrderedJson steps = core::json::OrderedJson::array();
  for (const CheckStep& s : c.steps) steps.push_back(ToJson(s));
  j["steps"] = std::move(steps);
  return j;
}

std::string FormatStep(const CheckStep& s) {
  const std::string_view mark = s.status == StepStatus::kPass   ? "ok"
                                : s.status == StepStatus::kFail ? "FAILED"
                                                                : "skipped";
  const bool plain = s.verdict == "ok" || s.verdict == "skipped";
  return fmt::format("  {:<8} {:<20} {}{}\n", mark, s.title, plain ? "" : s.verdict + ": ",
                     s.detail);
}

std::string FormatCheck(const ConnectionCheck& c) {
  std::string out = fmt::format("checking the path to {}\n", c.server);
  for (const CheckStep& s : c.steps) out += FormatStep(s);
  return out + Summary(c) + "\n";
}

}  // namespace hushway::app
