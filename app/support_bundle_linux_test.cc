#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "app/support_bundle.h"
#include "app/support_bundle_test_fixture.h"

namespace hushway::app {
namespace {

TEST(Diagnostics, TimesInTheLocalZoneWithItsOffset) {
  EXPECT_TRUE(std::regex_match(bundleFileName(1700000000),
                               std::regex(R"(hushway-support-\d{8}-\d{4}\.zip)")));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(RFC3339Local(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(bundleFileName(1700000000), "hushway-support-20231114-2213.zip");
  ::setenv("TZ", "XST-05:30", 1);
  ::tzset();
  EXPECT_EQ(RFC3339Local(1700000000), "2023-11-15T03:43:20+05:30");
  ::setenv("TZ", "YST+10", 1);
  ::tzset();
  EXPECT_EQ(RFC3339Local(1700000000), "2023-11-14T12:13:20-10:00");
  ::unsetenv("TZ");
  ::tzset();
}

// A bundle that does not fit on its disk answers the error and leaves no partial file.
TEST_F(BundleTest, AFailedWriteAnswersTheErrorAndRemovesThePartialFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  App& app = Started({});
  {
    // Random bytes do not compress: the bundle outgrows the 16 KiB disk.
    std::mt19937 rng(7);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    std::ofstream(app.logPath().string() + ".1", std::ios::binary) << noise;
  }
  const fs::path out = small / "bundle.zip";
  shell_.SetSaveAnswer(out.string());
  const auto answer = app.ExportSupportBundle("x");
  const bool partial = fs::exists(out);
  ::umount(small.c_str());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("write " + out.string() + ": "),
            std::string::npos)
      << answer.dump();
  EXPECT_FALSE(partial);
}

}  // namespace
}  // namespace hushway::app
