#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "app/commands.h"
#include "app/data_folder.h"
#include "app/diagnose.h"
#include "core/json.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;

class DiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    ::unsetenv("HUSHWAY_PASSWORD");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
  }
  int Run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    CheckLimits quick;
    quick.quicDial = std::chrono::milliseconds(200);  // nothing answers UDP on loopback
    return RunDiagnose(args, in, out_, err_, quick);
  }

  const fs::path home_ =
      fs::temp_directory_path() / ("hw-diagnose-" + std::to_string(std::random_device()()));
  std::ostringstream out_, err_;
};

TEST_F(DiagnoseTest, RefusesCommandLinesItCannotRunAndNeverTakesAPasswordAsAnArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* error;
  } cases[] = {
      {{"a.example", "b.example"}, "", "unexpected \"b.example\""},
      {{"--verbose"}, "", "unexpected \"--verbose\""},
      {{"--login"}, "", "--login needs a user name"},
      {{"--password", "pw"}, "", "unexpected \"--password\""},
      {{"--login", "ann"}, "", "--login: no password in HUSHWAY_PASSWORD or on standard input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Run(c.args, c.input), kExitUsage);
    EXPECT_NE(err_.str().find(c.error), std::string::npos) << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
}

// A gateway that refuses the connection: the text report names the step and its verdict as
// each is judged, the JSON one is one line, the exit says a step failed, and the report is
// kept for the support bundle.
TEST_F(DiagnoseTest, PrintsEachStepThenWhereThePathBreaksAndKeepsTheReport) {
  EXPECT_EQ(Run({"127.0.0.1"}), kExitFailed);
  const std::string text = out_.str();
  EXPECT_TRUE(text.starts_with("checking the path to 127.0.0.1\n")) << text;
  EXPECT_NE(text.find("FAILED   TCP connection       reset: "), std::string::npos) << text;
  EXPECT_NE(text.find("are refused at once"), std::string::npos) << text;
  const auto kept = ReadWholeFile(home_ / "CorvaneHushway" / "connection-check.txt");
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->find("TCP connection"), std::string::npos);

  EXPECT_EQ(Run({"--json", "127.0.0.1"}), kExitFailed);
  const std::string line = out_.str();
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  auto report = core::json::Parse(line);
  ASSERT_TRUE(report.has_value()) << line;
  std::string failed;
  ASSERT_TRUE(core::json::Read(*report, "failedStep", failed).has_value());
  EXPECT_EQ(failed, "tcp");
}

}  // namespace
}  // namespace hushway::app
