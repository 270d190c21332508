#include "engine/quic_attempt.h"

#include <gtest/gtest.h>

namespace hushway::engine {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, WholeSecondsThenMinutes) {
  const std::pair<core::Duration, const char*> cases[] = {
      {5s, "5s"}, {40s, "40s"}, {59s, "59s"}, {60s, "1m0s"}, {150s, "2m30s"}, {400ms, "0s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(durationText(d), want);
}

}  // namespace
}  // namespace hushway::engine
