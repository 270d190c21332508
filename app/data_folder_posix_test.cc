#include "app/data_folder.h"

#include <random>

#include <gtest/gtest.h>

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

  // An existing folder keeps the rights it has.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(EnsureDataFolder(folder).has_value());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::group_read, fs::perms::group_read);
  fs::remove_all(root);
}

}  // namespace
}  // namespace hushway::app
