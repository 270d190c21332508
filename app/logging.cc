#include "app/logging.h"

#include "app/data_folder.h"
#include "app/system_info.h"
#include "core/log.h"

namespace hushway::app {

namespace fs = std::filesystem;

fs::path initLogging(const fs::path& config, std::string_view version) {
  // The data folder before the log's own: the log must not be what creates it, open to all.
  (void)EnsureDataFolder(dataFolder(config));
  const fs::path dir = logDir(config);
  (void)EnsureDataFolder(dir);
  const fs::path path = dir / "hushway.log";
  if (auto opened = core::Logger::Get().OpenFile(path); !opened) {
    core::logf("log: {}", opened.error().text());
    return {};
  }
  // Before the first line, also for a log an older version left readable by others.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  core::Logger::Get().SetStderr(true);
  core::logf("=== Hushway {} starting ({}/{}) ===", version, OSName(), ArchName());
  return path;
}

}  // namespace hushway::app
