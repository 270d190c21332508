/*
 * Resolves the /proc/self/exe link, giving an empty path on failure instead of throwing.
 */
#include "platform/linux/running_program.h"

namespace hushway::platform {

std::filesystem::path RunningProgram() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace hushway::platform
