#include <cstdlib>

#include "app/system_info.h"

namespace hushway::app {

const char* OSName() { return "windows"; }

std::filesystem::path configDir() {
  if (const char* roaming = std::getenv("APPDATA"); roaming && *roaming) {
    return std::filesystem::path(roaming);
  }
  return std::filesystem::temp_directory_path();
}

}  // namespace hushway::app
