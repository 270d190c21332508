#include "app/last_check.h"

#include <gtest/gtest.h>

#include <random>

#include "app/data_folder.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;

TEST(LastCheck, KeepsOnlyTheNewestReportOwnerOnly) {
  const fs::path folder =
      fs::temp_directory_path() / ("hw-check-" + std::to_string(std::random_device()())) / "data";
  EXPECT_EQ(LoadLastCheck(folder), std::nullopt);

  const auto report = [](const char* verdict) {
    return ConnectionCheck{"gw.example",
                           {{"tls", "TLS handshake", StepStatus::kFail, verdict, "seen", 8000}}};
  };
  ASSERT_TRUE(SaveLastCheck(folder, report("hung"), 1800000000).has_value());
  ASSERT_TRUE(SaveLastCheck(folder, report("reset"), 1800000060).has_value());
  const std::string kept = LoadLastCheck(folder).value_or("");
  EXPECT_TRUE(kept.starts_with("checked: ")) << kept;
  EXPECT_NE(kept.find(FormatCheck(report("reset"))), std::string::npos) << kept;
  EXPECT_EQ(kept.find("hung"), std::string::npos) << kept;
#ifndef _WIN32
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(e.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << e.path();
  }
#endif
  // Whatever else lies there under the name is not a report of ours.
  for (const auto& e : fs::directory_iterator(folder)) {
    ASSERT_TRUE(WritePrivateFile(e.path(), std::string(70000, 'x')).has_value());
  }
  EXPECT_EQ(LoadLastCheck(folder), std::nullopt);
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace hushway::app
