#include <fmt/format.h>

#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {

core::Error WindowsError(std::uint32_t code) {
  return core::Error(fmt::format("Windows error {:#x}", code));
}

}  // namespace hushway::platform::windows
