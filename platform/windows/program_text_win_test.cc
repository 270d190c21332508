// The program's texts from the wide-character command line and environment (under Wine with
// the code page 1252 here: "ë" is in it, "Ł" and "ó" with "ź" are not all).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/program_text.h"
#include "platform/windows/program_text_win.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

using Args = std::vector<std::string>;

constexpr wchar_t kCity[] = L"\u0141\u00f3d\u017a";           // Łódź
constexpr char kCityUtf8[] = "\xc5\x81\xc3\xb3" "d\xc5\xba";  // Łódź
constexpr wchar_t kUser[] = L"Zo\u00eb \u0141ukasz";          // Zoë Łukasz

TEST(ProgramText, ArgumentsAreSplitAsWindowsDoesAndKeptWhole) {
  const struct {
    std::wstring line;
    Args want;
  } cases[] = {
      {L"hushway.exe", {}},
      {L"\"C:\\Program Files\\Hushway\\hushway.exe\" connect gw", {"connect", "gw"}},
      {std::wstring(L"hushway connect ") + kCity, {"connect", kCityUtf8}},
      {std::wstring(L"hushway --session-token-file \"C:\\Users\\") + kUser + L"\\t.txt\"",
       {"--session-token-file", "C:\\Users\\Zo\xc3\xab \xc5\x81ukasz\\t.txt"}},
      {L"hushway \"a \\\"quoted\\\" word\" \"\" end", {"a \"quoted\" word", "", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.line));
    EXPECT_EQ(CommandLineArguments(c.line.c_str()), c.want);
  }
}

// Set as the system hands a variable to a program: whole in the wide environment, and in the C
// library's narrow copy only as far as the code page holds it.
TEST(ProgramText, AnEnvironmentVariableIsReadWhole) {
  constexpr wchar_t kName[] = L"HUSHWAY_TEST_TEXT";
  ASSERT_EQ(_wputenv_s(kName, (std::wstring(L"p\u00e4ss ") + kCity).c_str()), 0);
  const std::string want = std::string("p\xc3\xa4ss ") + kCityUtf8;
  const char* narrow = std::getenv("HUSHWAY_TEST_TEXT");
  ASSERT_NE(narrow, nullptr);
  if (GetACP() != CP_UTF8) {
    EXPECT_NE(std::string(narrow), want) << "the C library's copy kept every letter";
  }
  EXPECT_EQ(app::EnvironmentText("HUSHWAY_TEST_TEXT"), want);

  ASSERT_TRUE(SetEnvironmentVariableW(kName, L""));
  EXPECT_EQ(app::EnvironmentText("HUSHWAY_TEST_TEXT"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(kName, nullptr));
  EXPECT_EQ(app::EnvironmentText("HUSHWAY_TEST_TEXT"), std::nullopt);

  // Longer than the first try's buffer.
  const std::wstring lengthy(5000, L'\u0141');
  ASSERT_TRUE(SetEnvironmentVariableW(kName, lengthy.c_str()));
  EXPECT_EQ(app::EnvironmentText("HUSHWAY_TEST_TEXT"), Narrow(lengthy));
  SetEnvironmentVariableW(kName, nullptr);
}

}  // namespace
}  // namespace hushway::platform::windows
