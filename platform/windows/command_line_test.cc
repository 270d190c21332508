#include "platform/windows/command_line.h"

#include <gtest/gtest.h>

#include "platform/windows/command_runner.h"

namespace hushway::platform::windows {
namespace {

TEST(CommandLine, QuotesOnlyWhereTheRuntimeWouldSplitOrStrip) {
  struct Case {
    const char* arg;
    const char* want;
  };
  const Case cases[] = {
      {"netsh", "netsh"},
      {"name=Hushway", "name=Hushway"},
      {R"(C:\Windows\System32)", R"(C:\Windows\System32)"},  // backslashes alone stay literal
      {"", R"("")"},
      {"name=My VPN", R"("name=My VPN")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},     // one backslash before a quote: doubled, quote escaped
      {R"(a\\"b)", R"("a\\\\\"b")"},  // two: doubled each
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},  // trailing run before the closing quote
      {R"(dir\\ x)", R"("dir\\ x")"},  // backslashes not before a quote stay as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteArgument(c.arg), c.want);
  }
}

TEST(CommandLine, JoinsQuotedArgumentsWithSingleBlanks) {
  EXPECT_EQ(CommandLine({"netsh", "interface", "ip", "set", "dns", "name=My VPN", "static", ""}),
            R"(netsh interface ip set dns "name=My VPN" static "")");
  EXPECT_EQ(CommandLine({}), "");
}

TEST(CommandLine, ExitStatusTextIsDecimalThenHexadecimal) {
  EXPECT_EQ(ExitStatusText(1), "exit status 1");
  EXPECT_EQ(ExitStatusText(65535), "exit status 65535");
  EXPECT_EQ(ExitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(ExitStatusText(0xC0000005), "exit status 0xc0000005");
}

// Answers every command with one scripted result.
class OneAnswer : public CommandRunner {
 public:
  explicit OneAnswer(core::Result<ProcessExit> answer) : answer_(std::move(answer)) {}
  core::Result<ProcessExit> Execute(const std::vector<std::string>&) override { return answer_; }

 private:
  core::Result<ProcessExit> answer_;
};

TEST(CommandLine, RunAndRunOutputReportFailuresInTheirOwnWords) {
  const std::vector<std::string> args = {"netsh", "interface", "bogus"};
  struct Case {
    const char* name;
    core::Result<ProcessExit> answer;
    const char* runError;     // empty: run succeeds
    const char* outputError;  // empty: runOutput gives the output
  };
  const Case cases[] = {
      {"success", ProcessExit{0, "Ok.\r\n"}, "", ""},
      {"non-zero exit",
       ProcessExit{1, "\r\nThe following command was not found: interface bogus.\r\n\r\n"},
       "netsh interface bogus: exit status 1 (The following command was not found: interface "
       "bogus.)",
       "exit status 1"},
      {"status code", ProcessExit{0xC0000142, ""},
       "netsh interface bogus: exit status 0xc0000142 ()", "exit status 0xc0000142"},
      {"start failure", core::Fail("start C:\\Windows\\system32\\netsh.exe: File not found."),
       "netsh interface bogus: start C:\\Windows\\system32\\netsh.exe: File not found. ()",
       "start C:\\Windows\\system32\\netsh.exe: File not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswer runner(c.answer);
    const auto st = run(runner, args);
    const auto out = runOutput(runner, args);
    if (*c.runError == '\0') {
      EXPECT_TRUE(st.has_value());
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, c.answer->output);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.runError);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().text(), c.outputError);
    }
  }
}

}  // namespace
}  // namespace hushway::platform::windows
