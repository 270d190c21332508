#include "app/program_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace hushway::app {
namespace {

using Args = std::vector<std::string>;

TEST(ProgramText, TheArgumentsAreMainsAfterTheProgramsName) {
  char program[] = "hushway", connect[] = "connect", city[] = "\xc5\x81\xc3\xb3" "d\xc5\xba";
  char* argv[] = {program, connect, city, nullptr};
  const struct {
    int argc;
    Args want;
  } cases[] = {
      {0, {}},
      {1, {}},
      {3, {"connect", "\xc5\x81\xc3\xb3" "d\xc5\xba"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argc);
    EXPECT_EQ(ProgramArguments(c.argc, argv), c.want);
  }
}

TEST(ProgramText, AnEnvironmentVariableIsItsValueOrNone) {
  ASSERT_EQ(setenv("HUSHWAY_TEST_TEXT", "p\xc3\xa4ss", 1), 0);
  EXPECT_EQ(EnvironmentText("HUSHWAY_TEST_TEXT"), "p\xc3\xa4ss");
  ASSERT_EQ(setenv("HUSHWAY_TEST_TEXT", "", 1), 0);
  EXPECT_EQ(EnvironmentText("HUSHWAY_TEST_TEXT"), "");
  ASSERT_EQ(unsetenv("HUSHWAY_TEST_TEXT"), 0);
  EXPECT_EQ(EnvironmentText("HUSHWAY_TEST_TEXT"), std::nullopt);
}

}  // namespace
}  // namespace hushway::app
