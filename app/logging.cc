/*
 * Prepares the process-wide logger: makes the folder, opens the file in it, then turns on standard
 * error and writes the start line.
 */
#include "app/logging.h"

#include "app/system_info.h"
#include "core/log.h"

namespace hushway::app {

namespace fs = std::filesystem;

fs::path initLogging(const fs::path& config, std::string_view version) {
  const fs::path dir = logDir(config);
  std::error_code ec;
  // The error is not checked: without the folder, the open below fails and reports it.
  fs::create_directories(dir, ec);
  const fs::path path = dir / "hushway.log";
  if (auto opened = core::Logger::Get().OpenFile(path); !opened) {
    core::logf("log: {}", opened.error().text());
    return {};
  }
  core::Logger::Get().SetStderr(true);
  core::logf("=== Hushway {} starting ({}/{}) ===", version, OSName(), ArchName());
  return path;
}

}  // namespace hushway::app
