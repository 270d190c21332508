/*
 * Picks the resume events out by their exact codes.
 */
#include "platform/windows/power_events.h"

namespace hushway::platform::windows {

bool IsResumeEvent(std::uint32_t eventType) { return eventType == 18 || eventType == 7; }

}  // namespace hushway::platform::windows
