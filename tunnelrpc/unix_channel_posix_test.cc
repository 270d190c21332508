// Server and client together over a Unix socket on a temporary path, the control channel's
// transport on Linux.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "engine/net/unix_socket.h"
#include "tests/support/control_service.h"
#include "tests/support/fake_clock.h"
#include "tunnelrpc/client.h"

namespace hushway::tunnelrpc {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeControl;
using UnixService = testing::ControlService<net::UnixListener>;

// Only makes up a name; the socket file appears when Start listens on it. The random number keeps
// test runs from meeting on one path.
std::string TempSocketPath() {
  return (std::filesystem::temp_directory_path() /
          ("hw-ctl-" + std::to_string(std::random_device()()) + ".sock"))
      .string();
}

// A failed listen is recorded as a test failure and gives null, so callers assert on the result
// before using it.
std::unique_ptr<UnixService> Start(const std::string& path,
                                   const UnixService::Configure& configure = {}) {
  auto listener = net::UnixListener::Listen(path);
  EXPECT_TRUE(listener) << listener.error().text();
  if (!listener) return nullptr;
  return std::make_unique<UnixService>(std::move(*listener), configure);
}

// Polls in real time, whatever a FakeClock says: 10000 tries with 1 ms sleeps give a condition at
// least 10 s before the answer is false.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(UnixChannel, ClientDrivesTheEngineAndFollowsItsState) {
  const std::string path = TempSocketPath();
  auto svc = Start(path, [](Server&, FakeControl& e) {
    e.SetRetryAnswer(true);
    e.SetSwitchError("resolve gw9: no such host");
  });
  ASSERT_TRUE(svc);
  FakeClock clock;
  // The client dials through this lambda, which holds path by reference, so path and clock are
  // declared before the client and outlive it.
  auto client = Client::Dial([&] { return net::DialUnix(path, 1s); }, clock);
  ASSERT_TRUE(client) << client.error().text();
  Client& c = **client;
  c.SetAllowLAN(true);
  EXPECT_TRUE(c.Retry("alice", "pw"));
  EXPECT_EQ(c.SwitchServer("gw9").error().text(), "resolve gw9: no such host");
  // No wait is needed: SwitchServer has already returned the engine's error, so its call is
  // recorded. The exact comparison also fixes the order of the two calls before it.
  EXPECT_EQ(svc->engine.Calls(), (std::vector<std::string>{"SetAllowLAN(true)", "Retry(alice,pw)",
                                                           "SwitchServer(gw9)"}));
  engine::Snapshot up;
  up.State = engine::kConnected;
  up.AssignedIP = "10.8.0.2";
  svc->engine.Publish(up);
  EXPECT_TRUE(Eventually([&] { return c.Snapshot() == up; }));
}

TEST(UnixChannel, RefusedClientSeesTheSocketCloseAndDialReportsIt) {
  const std::string path = TempSocketPath();
  auto svc = Start(path, [](Server& s, FakeControl&) {
    s.Authorize = [](net::Conn&) -> core::Result<Peer> {
      return core::Fail("peer is not the installed copy");
    };
  });
  ASSERT_TRUE(svc);
  FakeClock clock;
  auto client = Client::Dial([&] { return net::DialUnix(path, 1s); }, clock);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(core::ErrorKind::kServiceRefused)) << client.error().text();
}

TEST(UnixChannel, ClientFindsARestartedServiceOnTheSamePathAndReplaysSettings) {
  const std::string path = TempSocketPath();
  auto svc = Start(path);
  ASSERT_TRUE(svc);
  FakeClock clock;
  auto client = Client::Dial([&] { return net::DialUnix(path, 1s); }, clock);
  ASSERT_TRUE(client);
  Client& c = **client;
  c.SetAllowLAN(true);
  svc.reset();  // stopped: socket file gone, connection closed
  ASSERT_TRUE(Eventually([&] { return c.Snapshot().Reason == "service_down"; }));

  core::TimePoint now = clock.Now();
  auto first = clock.AwaitWaiter();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first - now, 500ms);
  clock.AdvanceTo(*first);  // nothing listens yet: this dial fails
  now = *first;
  // The filter passes over the deadline just reached and waits for a later one. With the loss at
  // T, the first retry is due at T+500ms and the second at T+1.5s.
  auto second = clock.AwaitWaiter([&](core::TimePoint d) { return d > now; });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second - now, 1s);

  // The service must listen again before the clock moves, or the second dial would fail like the
  // first.
  svc = Start(path);
  ASSERT_TRUE(svc);
  clock.AdvanceTo(*second);
  // This service has a new engine with an empty call list, and the test set the value only once,
  // before the restart, so the entry must come from the client's replay.
  ASSERT_TRUE(svc->engine.AwaitCalls(1));
  EXPECT_EQ(svc->engine.Calls(), std::vector<std::string>{"SetAllowLAN(true)"});
  EXPECT_TRUE(Eventually([&] { return c.Snapshot().State == engine::kDisconnected; }));
}

}  // namespace
}  // namespace hushway::tunnelrpc
