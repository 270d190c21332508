#include <cstdio>
#include <string>

#include "core/path_text.h"

namespace hushway::core {

std::FILE* OpenPath(const std::filesystem::path& path, const char* mode) {
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wideMode.c_str());
}

}  // namespace hushway::core
