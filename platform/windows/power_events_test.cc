/*
 * Pins down which power event codes count as a resume.
 */
#include "platform/windows/power_events.h"

#include <gtest/gtest.h>

namespace hushway::platform::windows {
namespace {

TEST(PowerEvents, OnlyResumeEventsCount) {
  EXPECT_TRUE(IsResumeEvent(18));  // PBT_APMRESUMEAUTOMATIC
  EXPECT_TRUE(IsResumeEvent(7));   // PBT_APMRESUMESUSPEND
  // Streams the code, since the loop's line alone would not show which failed.
  for (std::uint32_t other : {4u, 10u, 0x8013u, 0u}) EXPECT_FALSE(IsResumeEvent(other)) << other;
}

}  // namespace
}  // namespace hushway::platform::windows
