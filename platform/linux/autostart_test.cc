#include "platform/linux/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Autostart, TheExecLineQuotesThePathSoTheFlagStaysSeparate) {
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/usr/bin/hushway", R"("/usr/bin/hushway" --tray)"},
      {"/opt/Corvane Hushway/hushway", R"("/opt/Corvane Hushway/hushway" --tray)"},
      {"/opt/100%/hushway", R"("/opt/100%%/hushway" --tray)"},
      {"/opt/a\"b/$HOME/`x`/hushway", R"("/opt/a\\"b/\\$HOME/\\`x\\`/hushway" --tray)"},
      {"/opt/back\\slash/hushway", R"("/opt/back\\\\slash/hushway" --tray)"},
      {"/opt/two\nlines/hushway", R"("/opt/two\nlines/hushway" --tray)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(AutostartExec(c.exe), c.exec);
  }
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hushway-autostart-" + std::to_string(std::random_device()()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AutostartTest, EnablingWritesOneEntryDisablingRemovesIt) {
  const fs::path entry = dir_ / "config" / "autostart" / "hushway.desktop";
  const Autostart autostart(entry, "/opt/Corvane Hushway/hushway");
  EXPECT_FALSE(autostart.Enabled());
  EXPECT_FALSE(autostart.Set(false));  // nothing registered: no error, still off

  EXPECT_TRUE(autostart.Set(true));
  EXPECT_TRUE(autostart.Set(true));
  EXPECT_TRUE(autostart.Enabled());
  const std::string text = Read(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Corvane Hushway\n"))
      << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Corvane Hushway/hushway\" --tray\n"), std::string::npos)
      << text;
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);

  EXPECT_FALSE(autostart.Set(false));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AutostartTest, AnUnknownProgramPathWritesNothing) {
  const Autostart autostart(dir_ / "hushway.desktop", "");
  EXPECT_FALSE(autostart.Set(true));
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(AutostartTest, AnUnwritableFolderAnswersOff) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "autostart") << "a file where the folder belongs";
  const Autostart autostart(dir_ / "autostart" / "hushway.desktop", "/usr/bin/hushway");
  EXPECT_FALSE(autostart.Set(true));
}

TEST(AutostartEntry, FollowsXdgConfigHomeElseHome) {
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  const char* config = getenv("XDG_CONFIG_HOME");
  const std::string savedConfig = config ? config : "";
  struct Case {
    const char* config;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"/tmp/cfg", "/tmp/cfg/autostart/hushway.desktop"},
      {nullptr, "/home/ann/.config/autostart/hushway.desktop"},
      {"relative/cfg", "/home/ann/.config/autostart/hushway.desktop"},
  };
  setenv("HOME", "/home/ann", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(unset)");
    if (c.config) {
      setenv("XDG_CONFIG_HOME", c.config, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(Autostart::UserEntry(), fs::path(c.want));
  }
  setenv("HOME", home.c_str(), 1);
  if (config) {
    setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace hushway::platform
