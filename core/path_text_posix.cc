#include "core/path_text.h"

namespace hushway::core {

std::FILE* OpenPath(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace hushway::core
