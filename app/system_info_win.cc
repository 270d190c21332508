#include "app/system_info.h"

namespace hushway::app {

// configDir() is the platform layer's (platform/windows/user_folders_win.cc): it needs the
// wide-character environment.
const char* OSName() { return "windows"; }

}  // namespace hushway::app
