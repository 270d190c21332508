#include <cstdlib>

#include "app/system_info.h"

namespace hushway::app {

const char* OSName() { return "linux"; }

std::filesystem::path configDir() {
  // An XDG_CONFIG_HOME that is not absolute is invalid and is not used.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    const std::filesystem::path dir(xdg);
    return dir.is_absolute() ? dir : std::filesystem::temp_directory_path();
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config";
  }
  return std::filesystem::temp_directory_path();
}

}  // namespace hushway::app
