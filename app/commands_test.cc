#include "app/commands.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/system_info.h"

namespace hushway::app {
namespace {

TEST(VersionCommand, PrintsTheEmbeddedVersionAndTheSystem) {
  std::ostringstream out, err;
  EXPECT_EQ(RunCommand({"version"}, out, err), kExitOk);
  EXPECT_EQ(err.str(), "");
  const std::regex line(std::string(R"(hushway (\d+\.\d+\.\d+) \()") + OSName() + "/" + ArchName() +
                        R"(\)\n)");
  std::smatch m;
  const std::string text = out.str();
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_NE(m[1], "0.0.0") << "the build configuration's version did not come through";

  std::ostringstream out2, err2;
  EXPECT_EQ(RunCommand({"version", "extra"}, out2, err2), kExitUsage);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "usage: hushway version\n");
}

}  // namespace
}  // namespace hushway::app
