// Networks that filter, as root in the namespace lab: a catalogue whose hosts take the TCP
// connection and then hold the handshake or never answer at all. Skipped when not root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>

#include "core/json.h"
#include "hushway/build_settings.h"
#include "tests/session/client_program.h"
#include "tests/session/lab.h"

#ifndef HUSHWAY_BINARY
#error "HUSHWAY_BINARY must name the hushway program"
#endif
#ifndef HUSHWAY_CATALOGUE_PROBE
#error "HUSHWAY_CATALOGUE_PROBE must name the catalogue probe program"
#endif

namespace hushway::testing {
namespace {

using namespace std::chrono_literals;

// The second gateway host of the lab, in its outside namespace.
constexpr const char* kSecondGateway = "198.51.100.10";

class NetnsFiltered : public NetnsSessionTest {
 protected:
  NetnsFiltered() : NetnsSessionTest("f") {
    // The programs knock with the built-in key.
    lab_.gw.options().key = build::kGatewayKey;
    lab_.gw.options().push.extra.clear();
  }
  ~NetnsFiltered() override {
    if (second_) second_->Shutdown();
  }

  // A second gateway on the lab's second gateway host, with the gateway's settings and
  // `fault` switched on.
  void StartSecondGateway(const std::string& fault) {
    gateway::Options o = lab_.gw.options();
    o.listen = std::string(kSecondGateway) + ":443";
    o.quic.clear();
    NetnsLab::RunIn(lab_.ns.outside(), [&] {
      if (auto gw = gateway::Gateway::Start(o, responder_)) second_ = std::move(*gw);
    });
    ASSERT_NE(second_, nullptr) << "the second gateway did not start";
    ASSERT_EQ(second_->Command(fault), "ok");
  }

  // The JSON line a catalogue probe program prints for `command` ("probe" or "pick").
  core::json::Json Catalogue(const std::string& command, const std::string& hosts) {
    ClientProgram program(lab_.ns.client(), {HUSHWAY_CATALOGUE_PROBE, command, hosts});
    const auto line = program.ReadLine(15s);
    EXPECT_TRUE(line.has_value()) << command << " printed nothing";
    if (!line) return nullptr;
    std::cout << command << ": " << *line << "\n";
    auto j = core::json::Parse(*line);
    EXPECT_TRUE(j.has_value()) << *line;
    return j ? *j : nullptr;
  }

  gateway::Responder responder_;
  std::unique_ptr<gateway::Gateway> second_;
};

// What `hushway diagnose SERVER --json` found, run in the client namespace with a data folder
// of its own.
struct Diagnosis {
  int exit = -1;
  core::json::Json report;
  std::string kept;  // the report kept for the support bundle
};

class Diagnose {
 public:
  Diagnose(const std::string& ns, const std::string& server, std::vector<std::string> extra = {},
           std::vector<std::string> env = {})
      : home_(std::filesystem::temp_directory_path() /
              ("hw-diagnose-" + std::to_string(std::random_device()()))) {
    std::vector<std::string> args = {HUSHWAY_BINARY, "diagnose", server, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("XDG_CONFIG_HOME=" + home_.string());
    env.push_back("SSL_CERT_FILE=" + std::string(std::getenv("SSL_CERT_FILE") ?: ""));
    program_ = std::make_unique<ClientProgram>(ns, args, env);
  }
  ~Diagnose() { std::filesystem::remove_all(home_); }

  Diagnosis Wait() {
    Diagnosis d;
    const auto line = program_->ReadLine(40s);
    EXPECT_TRUE(line.has_value()) << "diagnose printed nothing";
    if (!line) return d;
    std::cout << "diagnose: " << *line << "\n";
    auto j = core::json::Parse(*line);
    EXPECT_TRUE(j.has_value()) << *line;
    if (j) d.report = *j;
    d.exit = program_->Wait(5s);
    std::ifstream in(home_ / "CorvaneHushway" / "connection-check.txt");
    std::ostringstream text;
    text << in.rdbuf();
    d.kept = text.str();
    return d;
  }

 private:
  std::filesystem::path home_;
  std::unique_ptr<ClientProgram> program_;
};

// The step that failed and its verdict, or "" and "" when none did.
std::pair<std::string, std::string> Failed(const core::json::Json& report) {
  std::string step, verdict;
  (void)core::json::Read(report, "failedStep", step);
  if (const auto* steps = core::json::Find(report, "steps"); steps && steps->is_array()) {
    for (const auto& s : *steps) {
      std::string name;
      (void)core::json::Read(s, "step", name);
      if (name == step) (void)core::json::Read(s, "verdict", verdict);
    }
  }
  return {step, verdict};
}

std::string StatusOf(const core::json::Json& report, const std::string& step) {
  if (const auto* steps = core::json::Find(report, "steps"); steps && steps->is_array()) {
    for (const auto& s : *steps) {
      std::string name, status;
      (void)core::json::Read(s, "step", name);
      (void)core::json::Read(s, "status", status);
      if (name == step) return status;
    }
  }
  return "";
}

// Three catalogue hosts: the first takes the TCP connection and holds the handshake after the
// hello, the second is black-holed, the third is a working gateway. The automatic choice is
// the working one, and the latency list marks the other two unreachable: a port that takes
// connections is not a gateway on this path.
TEST_F(NetnsFiltered, TheAutomaticChoiceIsTheHostWhosePathStandsNotTheFirstToTakeTcp) {
  lab_.ns.SetClientHosts(std::string(kSecondGateway) +
                         " hang.test\n198.18.99.1 dead.test\n198.18.0.1 gw.test\n");
  StartGateway();
  StartSecondGateway("hang-after-hello");
  const std::string hosts = "hang.test,dead.test,gw.test";

  const core::json::Json pick = Catalogue("pick", hosts);
  std::string picked;
  ASSERT_TRUE(core::json::Read(pick, "pick", picked).has_value());
  EXPECT_EQ(picked, "gw.test");

  const core::json::Json probe = Catalogue("probe", hosts);
  std::int64_t hang = -2, dead = -2, gw = -2;
  ASSERT_TRUE(core::json::Read(probe, "hang.test", hang).has_value());
  ASSERT_TRUE(core::json::Read(probe, "dead.test", dead).has_value());
  ASSERT_TRUE(core::json::Read(probe, "gw.test", gw).has_value());
  EXPECT_EQ(hang, -1) << "a host that holds the handshake got a latency";
  EXPECT_EQ(dead, -1);
  EXPECT_GE(gw, 0);
}

// `hushway diagnose` against each filter the gateway can play, and against hosts that are
// black-holed, refused or answered with a bogus address: each time the report names the step
// where the path breaks, with the filter's signature as its verdict, exits 1, and keeps the
// report for the support bundle. On the clean path nothing fails and only --login checks
// datagrams both ways.
TEST_F(NetnsFiltered, DiagnoseNamesTheStepWhereEachFilterBreaksThePath) {
  lab_.OfferUdp();
  lab_.ns.SetClientHosts(
      "198.18.0.1 gw.test\n198.18.99.1 dead.test\n127.0.0.1 tampered.test\n"
      "198.51.100.10 refused.test\n");
  StartGateway();
  struct Case {
    std::string fault;  // the gateway's, or "" for a host of its own
    std::string server;
    std::string step, verdict;  // what must have failed; "" for nothing
  };
  const std::vector<Case> byHost = {
      {"", "dead.test", "tcp", "timeout"},
      {"", "refused.test", "tcp", "reset"},
      {"", "tampered.test", "resolve", "tampered"},
  };
  const std::vector<Case> byFault = {
      {"normal", "gw.test", "", ""},
      {"hang-after-hello", "gw.test", "tls", "hung"},
      {"reset-after-hello", "gw.test", "tls", "reset"},
      {"reset-after-kb 8", "gw.test", "transfer", "reset"},
      {"lose-udp", "gw.test", "udp", "blocked"},
  };
  const auto judge = [](const Case& c, const Diagnosis& d) {
    SCOPED_TRACE(c.server + " " + c.fault);
    EXPECT_EQ(Failed(d.report), std::make_pair(c.step, c.verdict));
    EXPECT_EQ(d.exit, c.step.empty() ? 0 : 1);
    std::string server, summary;
    (void)core::json::Read(d.report, "server", server);
    (void)core::json::Read(d.report, "summary", summary);
    EXPECT_EQ(server, c.server);
    EXPECT_NE(d.kept.find(summary), std::string::npos) << d.kept;
    EXPECT_EQ(StatusOf(d.report, "login"), "skip") << "no login unless asked for";
  };

  // The hosts of their own run beside the gateway's filters, one after another.
  std::vector<std::unique_ptr<Diagnose>> running;
  for (const Case& c : byHost)
    running.push_back(std::make_unique<Diagnose>(lab_.ns.client(), c.server));
  for (const Case& c : byFault) {
    ASSERT_EQ(lab_.gw.gateway().Command("normal"), "ok");
    ASSERT_EQ(lab_.gw.gateway().Command(c.fault), "ok");
    judge(c, Diagnose(lab_.ns.client(), c.server).Wait());
  }
  for (std::size_t i = 0; i < byHost.size(); ++i) judge(byHost[i], running[i]->Wait());

  // Signed in, the datagrams go both ways through the session.
  ASSERT_EQ(lab_.gw.gateway().Command("normal"), "ok");
  const Diagnosis in =
      Diagnose(lab_.ns.client(), "gw.test", {"--login", "ann"}, {"HUSHWAY_PASSWORD=s3cret"}).Wait();
  EXPECT_EQ(Failed(in.report), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(StatusOf(in.report, "login"), "pass");
  EXPECT_EQ(StatusOf(in.report, "datagrams"), "pass");
  EXPECT_EQ(in.kept.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace hushway::testing
