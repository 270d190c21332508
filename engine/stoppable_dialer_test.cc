#include "engine/stoppable_dialer.h"

#include <gtest/gtest.h>

#include <future>

#include "engine/net/pipe.h"

namespace hushway::engine {
namespace {

using namespace std::chrono_literals;

// Dials in-memory streams and keeps their far ends, as gateways that never answer.
class SilentGateways final : public Dialer {
 public:
  core::Result<std::unique_ptr<net::Conn>> Dial(const std::string&, const std::string&) override {
    auto [mine, theirs] = net::Pipe();
    farEnds.push_back(std::move(theirs));
    return std::move(mine);
  }
  std::vector<std::unique_ptr<net::Conn>> farEnds;
};

TEST(StoppableDialer, StopCutsOffStreamsStillWaitingAndRefusesNewDials) {
  SilentGateways gateways;
  StoppableDialer dialer(gateways);
  auto waiting = dialer.Dial("198.18.0.1:443", "gw.lab");
  ASSERT_TRUE(waiting);
  auto done = dialer.Dial("198.18.0.1:443", "gw.lab");
  ASSERT_TRUE(done);
  done->reset();  // a stream its owner has let go of is forgotten
  // A login waiting for its answer, as long as the gateway is silent.
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    return (*waiting)->Read(buf);
  });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  dialer.Stop();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  const auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kClosed)) << got.error().text();
  const auto late = dialer.Dial("198.18.0.1:443", "gw.lab");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "cancelled");
  EXPECT_TRUE(late.error().Is(core::ErrorKind::kCancelled));
}

TEST(StoppableDialer, AStopLeavesTheStreamsItWasToldToKeep) {
  SilentGateways gateways;
  StoppableDialer dialer(gateways);
  auto kept = dialer.Dial("198.18.0.1:443", "gw.lab");
  ASSERT_TRUE(kept);
  dialer.Keep();
  dialer.Stop();
  const std::uint8_t byte[1] = {1};
  EXPECT_TRUE((*kept)->Write(byte).has_value()) << "a kept stream was closed";
  EXPECT_FALSE(dialer.Dial("198.18.0.1:443", "gw.lab"));
}

}  // namespace
}  // namespace hushway::engine
