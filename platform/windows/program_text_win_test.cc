// The program's texts from the wide-character command line and environment (under Wine with
// the code page 1252 here: "ë" is in it, "Ł" and "ó" with "ź" are not all), and the program
// itself given such an argument and a session token file in such a folder.
#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/program_text.h"
#include "core/path_text.h"
#include "platform/windows/program_text_win.h"
#include "platform/windows/wide_text.h"
#include "tests/support/program_folder_win.h"

namespace hushway::platform::windows {
namespace {

namespace fs = std::filesystem;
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

struct ProgramRun {
  DWORD code = 0;
  std::string output;  // standard output and error, as the program wrote them
};

// Runs the program beside the test with `arguments` (a command line without the program) and
// what it wrote.
ProgramRun RunProgram(const std::wstring& arguments) {
  const fs::path program = testing::ProgramFolder() / L"hushway.exe";
  std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  ProgramRun run;
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  EXPECT_TRUE(started) << GetLastError();
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) run.output.append(buf, n);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    GetExitCodeProcess(pi.hProcess, &run.code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(readEnd);
  return run;
}

// Each refusal names what the program was given: what arrived is what was typed.
TEST(ProgramText, TheProgramGetsItsArgumentsAndTokenFileWhole) {
  const fs::path folder = fs::temp_directory_path() /
                          fmt::format("hushway-args-{}", GetCurrentProcessId()) / kUser;
  fs::create_directories(folder);
  const fs::path token = folder / L"token.txt";
  std::FILE* f = core::OpenPath(token, "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("\r\n", f);  // a first line with no token on it
  std::fclose(f);

  ProgramRun run = RunProgram(std::wstring(L"connect gw ") + kCity);
  EXPECT_EQ(run.code, 2u);
  EXPECT_EQ(run.output, fmt::format("hushway connect: unexpected word \"{}\"\r\n", kCityUtf8));

  run = RunProgram(L"connect gw --session-token-file \"" + token.wstring() + L"\"");
  EXPECT_EQ(run.code, 1u);
  EXPECT_EQ(run.output, "hushway connect: the session token file is empty\r\n");

  std::error_code ec;
  fs::remove_all(folder.parent_path(), ec);
}

}  // namespace
}  // namespace hushway::platform::windows
