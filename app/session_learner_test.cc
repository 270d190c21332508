#include "app/session_learner.h"

#include <gtest/gtest.h>

#include <random>

namespace hushway::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;

engine::Snapshot Snap(const char* state, const char* protocol, std::int64_t secs,
                      const char* endpoint = "gw.test") {
  engine::Snapshot s;
  s.State = state;
  s.Protocol = protocol;
  s.SessionSecs = secs;
  s.Endpoint = endpoint;
  return s;
}

class SessionLearnerTest : public ::testing::Test {
 protected:
  SessionLearnerTest()
      : dir_(fs::temp_directory_path() / ("hw-learner-" + std::to_string(std::random_device()()))),
        memory_(dir_ / "networks.json"),
        learner_(memory_, 20s, [this] { return here_; }) {}
  ~SessionLearnerTest() override { fs::remove_all(dir_); }

  void Feed(std::initializer_list<engine::Snapshot> snaps) {
    for (const engine::Snapshot& s : snaps) learner_.Observe(s, kNow);
  }

  const fs::path dir_;
  std::string here_;  // the network as named when a session comes up; "": as at its start
  NetworkMemory memory_;
  SessionLearner learner_;
};

TEST_F(SessionLearnerTest, ASessionLongerOnTcpThanAnyQuicAttemptMarksTheQuicPathFailed) {
  struct Case {
    const char* name;
    bool quic;  // the session was allowed to try QUIC
    std::vector<engine::Snapshot> snaps;
    bool failed;            // the QUIC path counts as failed
    const char* transport;  // what the memory holds as carrying it
  } cases[] = {
      {"on TCP past the bound",
       true,
       {Snap("connecting", "", 0), Snap("connected", "TCP", 0), Snap("connected", "TCP", 21)},
       true,
       "TCP"},
      {"moved onto UDP in time",
       true,
       {Snap("connected", "TCP", 0), Snap("connected", "UDP", 3), Snap("connected", "UDP", 30)},
       false,
       "UDP"},
      {"dropped before the bound",
       true,
       {Snap("connected", "TCP", 0), Snap("reconnecting", "", 5), Snap("connected", "TCP", 40)},
       false,
       "TCP"},
      {"not allowed to try",
       false,
       {Snap("connected", "TCP", 0), Snap("connected", "TCP", 60)},
       false,
       "TCP"},
      {"never connected", true, {Snap("connecting", "", 0), Snap("error", "", 0)}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.Clear();
    learner_.Begin("wifi-1", c.quic);
    for (const engine::Snapshot& s : c.snaps) learner_.Observe(s, kNow);
    const auto r = memory_.Find("wifi-1");
    EXPECT_EQ(r && r->quicFailed != 0, c.failed);
    EXPECT_EQ(r ? r->transport : "", c.transport);
    if (*c.transport) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->host, "gw.test");
    }
  }
}

// A wired network whose gateway the machine had not spoken to yet is named without the
// gateway's link-layer address at the session's start, and with it once the session is up:
// what the session taught goes under the name the next session finds.
TEST_F(SessionLearnerTest, LearnsUnderTheNetworksNameOnceTheSessionIsUp) {
  learner_.Begin("wired-gateway-unresolved", true);
  here_ = "wired-gateway-resolved";
  Feed({Snap("connected", "TCP", 0), Snap("connected", "TCP", 21)});
  EXPECT_FALSE(memory_.Find("wired-gateway-unresolved").has_value());
  const auto r = memory_.Find("wired-gateway-resolved");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->quicFailed, kNow);
  EXPECT_EQ(memory_.ChooseTransport("wired-gateway-resolved", "auto", kNow + 60), "tcp");

  // Nothing named once up: the name at the start holds.
  memory_.Clear();
  here_.clear();
  learner_.Begin("wifi-1", true);
  Feed({Snap("connected", "TCP", 0), Snap("connected", "TCP", 21)});
  EXPECT_TRUE(memory_.Find("wifi-1").has_value());
}

TEST_F(SessionLearnerTest, LearnsNothingWithoutANetwork) {
  learner_.Begin("", true);
  Feed({Snap("connected", "TCP", 0), Snap("connected", "TCP", 60)});
  EXPECT_FALSE(memory_.Find("").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "networks.json"));
}

TEST(QuicAttemptBound, OutlastsEveryStageOfTheFirstAttempt) {
  engine::QuicOptions t;
  EXPECT_GT(QuicAttemptBound(t), t.dialLimit + 2 * t.attachLimit + t.probeWindow);
  t.dialLimit = 1s;
  t.attachLimit = 1s;
  EXPECT_LT(QuicAttemptBound(t), QuicAttemptBound(engine::QuicOptions{}));
}

}  // namespace
}  // namespace hushway::app
