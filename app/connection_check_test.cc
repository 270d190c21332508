#include "app/connection_check.h"

#include <gtest/gtest.h>

#include "app/connection_check_steps.h"

namespace hushway::app {
namespace {

CheckStep Pass(std::string_view step) {
  return {std::string(step), "t", StepStatus::kPass, "ok", "", 1};
}
CheckStep Fail(std::string_view step, const char* verdict, const char* detail = "seen") {
  return {std::string(step), "t", StepStatus::kFail, verdict, detail, 1};
}
CheckStep Skip(std::string_view step, const char* why = "not asked for") {
  return {std::string(step), "t", StepStatus::kSkip, "skipped", why, 0};
}

// The report of a check whose steps up to `failed` passed, `failed` failed and the rest of the
// TLS path was skipped; the UDP path as given.
ConnectionCheck Check(std::vector<CheckStep> steps) { return {"gw.example", std::move(steps)}; }

TEST(ConnectionCheck, TheSummarySaysWhereThePathBreaks) {
  const std::vector<CheckStep> udpOk = {Pass(kStepUdp), Pass(kStepQuic), Pass(kStepDatagrams)};
  const auto with = [&](std::vector<CheckStep> tls, std::vector<CheckStep> udp) {
    tls.insert(tls.end(), udp.begin(), udp.end());
    return Check(std::move(tls));
  };
  struct Case {
    const char* name;
    ConnectionCheck check;
    const char* failedStep;
    const char* phrase;  // what the summary must say
  } cases[] = {
      {"every step",
       with({Pass(kStepResolve), Pass(kStepTcp), Pass(kStepTls), Pass(kStepGateway),
             Pass(kStepTransfer), Pass(kStepLogin)},
            udpOk),
       "", "Every step passed"},
      {"tampered name",
       with({Fail(kStepResolve, "tampered", "10.0.0.1, a private address")}, udpOk), "resolve",
       "tampers with name lookups"},
      {"no name", with({Fail(kStepResolve, "failed")}, {}), "resolve", "could not be looked up"},
      {"dropped connections", with({Pass(kStepResolve), Fail(kStepTcp, "timeout")}, {}), "tcp",
       "go unanswered"},
      {"refused connections", with({Pass(kStepResolve), Fail(kStepTcp, "reset")}, {}), "tcp",
       "refused at once"},
      {"held hello", with({Pass(kStepResolve), Pass(kStepTcp), Fail(kStepTls, "hung")}, udpOk),
       "tls", "never answers the secure handshake"},
      {"reset hello", with({Pass(kStepResolve), Pass(kStepTcp), Fail(kStepTls, "reset")}, {}),
       "tls", "reset right after the first message"},
      {"intercepted", with({Pass(kStepResolve), Pass(kStepTcp), Fail(kStepTls, "certificate")}, {}),
       "tls", "intercepted"},
      {"no knock",
       with({Pass(kStepResolve), Pass(kStepTcp), Pass(kStepTls), Fail(kStepGateway, "refused")},
            {}),
       "gateway", "did not accept this app's knock"},
      {"cut after kilobytes",
       with({Pass(kStepResolve), Pass(kStepTcp), Pass(kStepTls), Pass(kStepGateway),
             Fail(kStepTransfer, "reset", "after 8.0 KB back: reset")},
            {}),
       "transfer", "limits how much one connection may carry"},
      {"stalled",
       with({Pass(kStepResolve), Pass(kStepTcp), Pass(kStepTls), Pass(kStepGateway),
             Fail(kStepTransfer, "stalled")},
            {}),
       "transfer", "then stalls"},
      {"login refused",
       with({Pass(kStepTls), Pass(kStepTransfer), Fail(kStepLogin, "rejected")}, udpOk), "login",
       "refused the login"},
      {"UDP dropped",
       with({Pass(kStepTls), Pass(kStepTransfer), Skip(kStepLogin)},
            {Fail(kStepUdp, "blocked"), Skip(kStepQuic), Skip(kStepDatagrams)}),
       "udp", "UDP port 443 is blocked"},
      {"QUIC stopped",
       with({Pass(kStepTls)}, {Pass(kStepUdp), Fail(kStepQuic, "failed"), Skip(kStepDatagrams)}),
       "quic", "the QUIC handshake is stopped"},
      {"one way",
       with({Pass(kStepTls)}, {Pass(kStepUdp), Pass(kStepQuic), Fail(kStepDatagrams, "one-way")}),
       "datagrams", "do not come back both ways"},
      {"datagrams unchecked",
       with({Pass(kStepTls)},
            {Pass(kStepUdp), Pass(kStepQuic), Skip(kStepDatagrams, "needs a login")}),
       "", "needs a signed-in check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::json::OrderedJson j = ToJson(c.check);
    EXPECT_EQ(j["server"], "gw.example");
    EXPECT_EQ(j["failedStep"], c.failedStep);
    const std::string summary = j["summary"];
    EXPECT_EQ(summary, Summary(c.check));
    EXPECT_NE(summary.find(c.phrase), std::string::npos) << summary;
    EXPECT_EQ(j["steps"].size(), c.check.steps.size());
    const std::string text = FormatCheck(c.check);
    EXPECT_NE(text.find(summary), std::string::npos);
    if (*c.failedStep) {
      EXPECT_NE(text.find("FAILED"), std::string::npos) << text;
    }
  }
}

TEST(ConnectionCheck, AStepTravelsWithFixedKeys) {
  const CheckStep s{
      "tls", "TLS handshake", StepStatus::kFail, "hung", "the hello went out; no answer within 8 s",
      8003};
  EXPECT_EQ(core::json::Dump(ToJson(s)),
            R"({"step":"tls","title":"TLS handshake","status":"fail","verdict":"hung",)"
            R"("detail":"the hello went out; no answer within 8 s","ms":8003})");
  EXPECT_EQ(FormatStep(s),
            "  FAILED   TLS handshake        hung: the hello went out; no answer within 8 s\n");
  EXPECT_EQ(FormatStep(Skip(kStepLogin)), "  skipped  t                    not asked for\n");
}

TEST(ConnectionCheck, TellsAddressesThatCannotBeAPublicGatewaysAndLocalNames) {
  struct Case {
    const char* ip;
    const char* why;
  } cases[] = {
      {"10.1.2.3", "a private address"},
      {"172.16.0.1", "a private address"},
      {"172.32.0.1", ""},
      {"192.168.1.1", "a private address"},
      {"127.0.0.1", "the loopback address"},
      {"0.0.0.0", "an unspecified address"},
      {"100.64.0.1", "a carrier's shared address"},
      {"169.254.1.1", "a link-local address"},
      {"224.0.0.1", "a multicast address"},
      {"255.255.255.255", "a reserved address"},
      {"198.18.0.1", ""},
      {"8.8.8.8", ""},
      {"::1", "the loopback address"},
      {"::", "an unspecified address"},
      {"fd00::1", "a private address"},
      {"fe80::1", "a link-local address"},
      {"2001:db8::1", ""},
      {"2606:4700::1111", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(bogusAddressReason(*core::IPAddr::Parse(c.ip)), c.why);
  }
  for (const char* local : {"router", "nas.local", "gw.LAN", "printer.home.arpa"}) {
    EXPECT_TRUE(isLocalName(local)) << local;
  }
  for (const char* pub : {"vpn.example.net", "gw.test", "local.example.com"}) {
    EXPECT_FALSE(isLocalName(pub)) << pub;
  }
}

}  // namespace
}  // namespace hushway::app
