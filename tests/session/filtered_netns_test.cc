// Networks that filter, as root in the namespace lab: a catalogue whose hosts take the TCP
// connection and then hold the handshake or never answer at all. Skipped when not root.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "core/json.h"
#include "hushway/build_settings.h"
#include "tests/session/client_program.h"
#include "tests/session/lab.h"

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

}  // namespace
}  // namespace hushway::testing
