#include "tunnelrpc/refusal_log.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace hushway::tunnelrpc {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, WritesAFewLinesAMinuteAndCountsTheRest) {
  testing::LogCapture log;
  testing::FakeClock clock;
  RefusalLog refusals(clock, 3);
  for (int i = 0; i < 10; ++i) refusals.Write("tunnelrpc: refused connection: line " + std::to_string(i));
  EXPECT_TRUE(log.Contains("line 2")) << log.Text();
  EXPECT_FALSE(log.Contains("line 3")) << log.Text();
  clock.Advance(59s);
  refusals.Write("tunnelrpc: refused connection: within the minute");
  EXPECT_FALSE(log.Contains("within the minute"));
  clock.Advance(1s);
  refusals.Write("tunnelrpc: refused connection: next minute");
  EXPECT_TRUE(log.Contains("tunnelrpc: refused connection: next minute (8 similar lines left out)"))
      << log.Text();
  refusals.Write("tunnelrpc: refused connection: then plain");
  EXPECT_TRUE(log.Contains("then plain\n")) << log.Text();
}

}  // namespace
}  // namespace hushway::tunnelrpc
