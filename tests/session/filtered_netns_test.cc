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
#include <thread>

#include "app/app.h"
#include "app/session_learner.h"
#include "core/json.h"
#include "core/log.h"
#include "hushway/build_settings.h"
#include "platform/linux/default_gateway.h"
#include "tests/session/client_program.h"
#include "tests/session/lab.h"
#include "tests/support/engine_peer.h"
#include "tests/support/fake_shell.h"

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

// The desktop part of a wired machine in the client namespace: no Wi-Fi, and the network told
// by its real default gateway.
class WiredDesktop final : public app::DesktopLink {
 public:
  explicit WiredDesktop(std::string ns) : ns_(std::move(ns)) {}
  void setupTray(app::Shell&, app::TrayActions) override {}
  bool HasTray() override { return false; }
  void updateTray(const engine::Snapshot&) override {}
  void platformNotifyInit() override {}
  void notifyState(const app::StateChange&) override {}
  void Notify(const std::string&, const std::string&) override {}
  bool LaunchAtStartup() override { return false; }
  bool SetLaunchAtStartup(bool) override { return false; }
  core::json::OrderedJson CurrentWiFi() override { return nullptr; }
  std::optional<app::LinkGateway> DefaultGateway() override {
    std::optional<app::LinkGateway> gw;
    NetnsLab::RunIn(ns_, [&] { gw = platform::DefaultGateway(); });
    return gw;
  }
  void OpenLocationSettings() override {}

 private:
  const std::string ns_;
};

// The application on the lab's client with the lab's engine in its process, on a network whose
// router drops every UDP datagram to the gateway's port 443 (counted).
class NetnsRemembered : public NetnsSessionTest {
 protected:
  NetnsRemembered()
      : NetnsSessionTest("r"),
        home_(std::filesystem::temp_directory_path() /
              ("hw-remembered-" + std::to_string(std::random_device()()))) {}
  ~NetnsRemembered() override {
    if (app_) app_->Disconnect();
    app_.reset();
    core::Logger::Get().CloseFile();
    std::filesystem::remove_all(home_);
  }

  void StartApp(const engine::QuicOptions& quic) {
    lab_.OfferUdp();
    StartGateway();
    EngineTestPeer(*lab_.eng).SetQuic(quic);
    for (const char* rule :
         {"add table inet udpfilter",
          "add chain inet udpfilter pre '{ type filter hook prerouting priority 0; }'",
          "add rule inet udpfilter pre udp dport 443 counter drop"}) {
      NetnsSessionLab::InNs(lab_.ns.gateway(), std::string("nft ") + rule);
    }
    ASSERT_EQ(DroppedUdp(), 0) << "the network's UDP filter is missing";
    app::AppParts parts;
    parts.newBackend = [eng = std::shared_ptr<engine::Engine>(std::move(lab_.eng))] {
      return app::BackendChoice{eng, "local"};
    };
    parts.desktop = std::make_unique<WiredDesktop>(lab_.ns.client());
    parts.configDir = home_;
    parts.version = "0.0.0";
    parts.quicVerdictAfter = app::QuicAttemptBound(quic);
    app_ = std::make_unique<app::App>(shell_, std::move(parts));
    app_->ServiceStartup();
  }
  int DroppedUdp() {
    const auto counts = NetnsSessionLab::PacketCounts(
        NetnsSessionLab::InNs(lab_.ns.gateway(), "nft list chain inet udpfilter pre"));
    return counts.size() == 1 ? counts[0] : -1;
  }
  // The first page event from `from` on whose snapshot has `state` (and, when given, a session
  // at least `secs` old), within `limit`; its index.
  std::optional<std::size_t> AwaitState(const std::string& state, std::size_t from,
                                        std::chrono::seconds limit, std::int64_t secs = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto events = shell_.Events();
      for (std::size_t i = from; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.name == "engine:update" && e.data.value("state", "") == state &&
            e.data.value("sessionSecs", std::int64_t{0}) >= secs) {
          return i;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Connects through the application as the page does; how long until "connected".
  std::optional<std::chrono::milliseconds> Connect(std::size_t& at) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t from = shell_.Events().size();
    lab_.InClient([&] { app_->Connect(kLabGateway, "ann", "s3cret", "account", "auto"); });
    const auto connected = AwaitState("connected", from, 15s);
    if (!connected) return std::nullopt;
    at = *connected;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  const std::filesystem::path home_;
  FakeShell shell_;
  std::unique_ptr<app::App> app_;
};

// The first session on this network tries QUIC, which the network drops, and stays on TCP;
// the application learns it. The second session on the same network sends no UDP datagram at
// all and comes up as fast.
TEST_F(NetnsRemembered, ASecondSessionOnANetworkThatDropsUdpSkipsTheQuicAttempt) {
  engine::QuicOptions quick;
  quick.dialLimit = 1500ms;
  quick.attachLimit = 1s;
  quick.probeWindow = 500ms;
  StartApp(quick);

  std::size_t at = 0;
  const auto first = Connect(at);
  ASSERT_TRUE(first.has_value()) << "the first session did not come up";
  ASSERT_TRUE(
      AwaitState("connected", at, 20s,
                 std::chrono::ceil<std::chrono::seconds>(app::QuicAttemptBound(quick)).count()))
      << "the first session did not stay up long enough to judge its QUIC attempt";
  const int triedFirst = DroppedUdp();
  EXPECT_GT(triedFirst, 0) << "the first session sent no QUIC datagram";
  app_->Disconnect();
  ASSERT_TRUE(AwaitState("disconnected", at, 10s));

  const auto second = Connect(at);
  ASSERT_TRUE(second.has_value()) << "the second session did not come up";
  // Longer than the first attempt took to send its first datagram, by far.
  std::this_thread::sleep_for(2s);
  const int triedSecond = DroppedUdp() - triedFirst;
  std::cout << "first session: connected after " << first->count() << " ms, " << triedFirst
            << " UDP datagrams dropped; second: " << second->count() << " ms, " << triedSecond
            << "\n";
  EXPECT_EQ(triedSecond, 0) << "the second session tried QUIC again";
  EXPECT_LE(*second, *first + 1s);
  const auto events = shell_.Events();
  EXPECT_EQ(events.back().data.value("protocol", ""), "TCP");
}

}  // namespace
}  // namespace hushway::testing
