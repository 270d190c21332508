#include "app/buildinfo.h"

#include <regex>

#include <gtest/gtest.h>

#include "app/embedded.h"

namespace hushway::app::buildinfo {
namespace {

TEST(BuildInfo, VersionFromConfigurationTexts) {
  struct Case {
    const char* name;
    const char* text;
    const char* version;  // null: fails with `error`
    const char* error;
  } cases[] = {
      {"plain", "info:\n  version: 1.2.3\n", "1.2.3", nullptr},
      {"double quoted with comment", "info:\n  version: \"0.1.2\" # release\n", "0.1.2", nullptr},
      {"single quoted", "info:\n\tversion: '4.5.6'\n", "4.5.6", nullptr},
      {"unquoted with comment", "info:\n  version: 2.0.10 # next\n", "2.0.10", nullptr},
      {"comments and blank lines skipped", "# top\n\ninfo:\n  # note\n\n  version: 1.0.0\n",
       "1.0.0", nullptr},
      {"crlf line ends", "info:\r\n  version: 3.2.1\r\n", "3.2.1", nullptr},
      {"another block between turns the flag off",
       "info:\n  name: x\nbuild:\n  version: 9.9.9\ninfo:\n  version: 1.1.1\n", "1.1.1", nullptr},
      {"version only outside info", "build:\n  version: 9.9.9\n", nullptr,
       "build/config.yml: no info.version found"},
      {"top-level version is not info's", "info:\nversion: 1.2.3\n", nullptr,
       "build/config.yml: no info.version found"},
      {"two numbers", "info:\n  version: 1.2\n", nullptr,
       "build/config.yml: info.version \"1.2\" must be MAJOR.MINOR.PATCH, e.g. 1.2.3"},
      {"unterminated quote", "info:\n  version: \"1.2.3\n", nullptr,
       "build/config.yml: info.version has an unterminated quote"},
      {"quote and tab escaped in the error", "info:\n  version: 'a\"\tb'\n", nullptr,
       "build/config.yml: info.version \"a\\\"\\tb\" must be MAJOR.MINOR.PATCH, e.g. 1.2.3"},
      {"empty text", "", nullptr, "build/config.yml: no info.version found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = Version(c.text);
    if (c.version) {
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(*v, c.version);
    } else {
      ASSERT_FALSE(v.has_value()) << *v;
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
}

TEST(BuildInfo, FieldReadsOtherKeysOfTheInfoBlock) {
  const auto name = field("info:\n  name: Corvane Hushway\n  version: 1.0.0\n", "name");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Corvane Hushway");
  EXPECT_EQ(field("info:\n  versions: 1\n", "version").error().text(),
            "build/config.yml: no info.version found");
}

TEST(BuildInfo, TheEmbeddedConfigurationGivesTheReleaseVersion) {
  EXPECT_FALSE(embedded::BuildConfig().empty());
  EXPECT_TRUE(std::regex_match(EmbeddedVersion(), std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_EQ(EmbeddedVersion(), *Version(embedded::BuildConfig()));
}

}  // namespace
}  // namespace hushway::app::buildinfo
