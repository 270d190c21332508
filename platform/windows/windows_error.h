// The system's text for a Windows error code, with the kind where one applies.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace hushway::platform::windows {

// "Access is denied." On other systems (where only the portable files and their tests build)
// the code in hexadecimal.
core::Error WindowsError(std::uint32_t code);

}  // namespace hushway::platform::windows
