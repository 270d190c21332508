// The path proof against the development gateway on loopback, with each filter it can play.
#include <gtest/gtest.h>

#include <thread>

#include "app/gateway_path.h"
#include "engine/net/tcp_conn.h"
#include "tests/support/loopback_gateway.h"

namespace hushway::app {
namespace {

using namespace std::chrono_literals;

// What stands between a host that takes TCP connections and a gateway on the path: each case
// fails with the error kind that tells it apart, and never after its limit.
TEST(ProveGatewayPath, HoldsOnlyWhenTheGatewayAnswersTheKnockedRequest) {
  testing::LoopbackGateway gw;
  ASSERT_TRUE(gw.ok());
  struct Case {
    const char* name;
    const char* fault;                    // a gateway command, or null
    const char* knockKey;                 // the client's key, or null for the gateway's
    const char* serverName;               // the name the certificate is checked for
    std::optional<core::ErrorKind> kind;  // none: the path is proved
    const char* says = "";                // part of the error's text
  };
  const Case cases[] = {
      {"a working gateway", nullptr, nullptr, "gw.test", std::nullopt},
      {"hung after the hello", "hang-after-hello", nullptr, "gw.test", core::ErrorKind::kTimeout},
      {"reset after the hello", "reset-after-hello", nullptr, "gw.test",
       core::ErrorKind::kConnectionReset},
      {"an ordinary web server (the knock not taken)", nullptr, "AnotherKeyThanTheGatewaysOwn000",
       "gw.test", core::ErrorKind::kGatewayKeyMismatch},
      {"a certificate for another name", nullptr, nullptr, "other.test", core::ErrorKind::kGeneric,
       "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) {
      ASSERT_EQ(gw.Command(c.fault), "ok");
    }
    if (c.knockKey) engine::SetGatewayKey(c.knockKey);
    net::AttemptStop stop;
    const auto start = std::chrono::steady_clock::now();
    auto proved = ProveGatewayPath(gw.Address(), c.serverName, 1500ms, stop);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);
    if (!c.kind) {
      EXPECT_TRUE(proved.has_value()) << proved.error().text();
    } else {
      ASSERT_FALSE(proved.has_value());
      EXPECT_EQ(proved.error().kind(), *c.kind) << proved.error().text();
      EXPECT_NE(proved.error().text().find(c.says), std::string::npos) << proved.error().text();
    }
    ASSERT_EQ(gw.Command("normal"), "ok");
    engine::SetGatewayKey(testing::kLoopbackKey);
  }
}

// A proof stopped while the gateway holds its handshake ends at once, not at its limit.
TEST(ProveGatewayPath, AStopEndsAProofUnderWay) {
  testing::LoopbackGateway gw;
  ASSERT_TRUE(gw.ok());
  ASSERT_EQ(gw.Command("hang-after-hello"), "ok");
  net::AttemptStop stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto proved = ProveGatewayPath(gw.Address(), "gw.test", 20s, stop);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(proved.has_value());
  EXPECT_TRUE(proved.error().Is(core::ErrorKind::kClosed)) << proved.error().text();
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace hushway::app
