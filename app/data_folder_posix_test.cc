#include "app/data_folder.h"

#include <random>

#include <gtest/gtest.h>

#include "app/logging.h"
#include "core/log.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;

TEST(DataFolder, FolderIsOwnerOnlyAndFilesOwnerReadWrite) {
  const fs::path root = fs::temp_directory_path() / ("hw-data-" + std::to_string(std::random_device()()));
  const fs::path folder = root / "config" / "CorvaneHushway";
  ASSERT_TRUE(EnsureDataFolder(folder).has_value());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path file = folder / "device_id";
  ASSERT_TRUE(WritePrivateFile(file, "first, and longer").has_value());
  ASSERT_TRUE(WritePrivateFile(file, "second").has_value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadWholeFile(file), "second");
  EXPECT_EQ(ReadWholeFile(folder / "missing"), std::nullopt);

  // A folder that others may enter (as older versions made it) becomes the owner's alone.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(EnsureDataFolder(folder).has_value());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(root);
}

// The log is the first thing written at start: it must find the folder owner-only already.
TEST(DataFolder, TheFirstStartMakesTheFolderAndTheLogTheOwnersAlone) {
  const fs::path config = fs::temp_directory_path() / ("hw-log-" + std::to_string(std::random_device()()));
  const fs::path log = logDir(config) / "hushway.log";
  for (const bool olderLog : {false, true}) {
    SCOPED_TRACE(olderLog ? "a log left readable by an older version" : "a first start");
    if (olderLog) fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(initLogging(config, "0.1.2"), log);
    core::Logger::Get().CloseFile();
    EXPECT_EQ(fs::status(dataFolder(config)).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(logDir(config)).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::remove_all(config);
}

}  // namespace
}  // namespace hushway::app
