// The application's own log: "hushway.log" in the per-user "logs" folder, moved aside to
// "hushway.log.1" at start when larger than 2 MiB, every line also on standard error.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/system_info.h"

namespace hushway::app {

// The log folder inside the configuration folder `config`.
inline std::filesystem::path logDir(const std::filesystem::path& config) {
  return dataFolder(config) / "logs";
}

// Opens the log (creating the folder, rotating once) and writes the start line with
// `version`. Returns the log file's path, or an empty path when it could not be opened: the
// log then stays on standard error only.
std::filesystem::path initLogging(const std::filesystem::path& config, std::string_view version);

}  // namespace hushway::app
