// Which of Windows' power broadcasts are network changes for the watcher (network_sources_win.h).
#pragma once

#include <cstdint>

namespace hushway::platform::windows {

// Power events that mean the machine woke up: PBT_APMRESUMEAUTOMATIC (18) and
// PBT_APMRESUMESUSPEND (7). Suspend and the rest are not network changes.
bool IsResumeEvent(std::uint32_t eventType);

}  // namespace hushway::platform::windows
