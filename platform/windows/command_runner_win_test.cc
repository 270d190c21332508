#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "platform/windows/command_runner.h"
#include "platform/windows/system_library_win.h"
#include "platform/windows/wide_text.h"
#include "tests/support/program_folder_win.h"

namespace hushway::platform::windows {
namespace {

namespace fs = std::filesystem;

using testing::ProgramFolder;

std::string Child() { return Narrow((ProgramFolder() / L"hushway_test_child.exe").wstring()); }

std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(SystemCommandRunner, StartsASystemToolByItsBareName) {
  SystemCommandRunner runner;
  auto out = runOutput(runner, {"cmd", "/c", "echo hello"});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NE(out->find("hello"), std::string::npos) << *out;
}

TEST(SystemCommandRunner, CapturesBothStreamsAndTheExitCode) {
  SystemCommandRunner runner;
  struct Case {
    const char* code;
    std::string want;
  };
  const Case cases[] = {
      {"3", Child() + " exit 3: exit status 3 (out\nerr)"},
      {"70000", Child() + " exit 70000: exit status 0x11170 (out\nerr)"},
  };
  for (const Case& c : cases) {
    const auto st = run(runner, {Child(), "exit", c.code});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
  }
  auto out = runOutput(runner, {Child(), "exit", "0"});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "out\nerr\n");
}

TEST(SystemCommandRunner, ArgumentsArriveAsTheyWereGiven) {
  const std::vector<std::string> args = {"plain",       "name=My VPN",          "",
                                         R"(say "hi")", R"(C:\Program Files\)", R"(a\\"b)",
                                         "tab\there",   R"(\\server\share)",    "Ünïcødé Wi-Fi"};
  std::vector<std::string> command = {Child(), "echo"};
  command.insert(command.end(), args.begin(), args.end());
  SystemCommandRunner runner;
  auto out = runOutput(runner, command);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  std::string want;
  for (const auto& a : args) want += Hex(a) + "\n";
  EXPECT_EQ(*out, want);
}

TEST(SystemCommandRunner, AToolsOutputIsReadInItsConsolesCodePage) {
  // A localised netsh explains its refusal in the console's code page (437 or 850 for
  // German): read as UTF-8 its letters would come out broken in the log and the page.
  ASSERT_TRUE(GetOEMCP() == 437 || GetOEMCP() == 850) << "OEM code page " << GetOEMCP();
  const std::string text =
      "Fehler: Die Schnittstelle ist f\xc3\xbcr diesen Befehl ung\xc3\xbcltig.";
  SystemCommandRunner runner;
  const auto st = run(runner, {Child(), "say", text});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), Child() + " say " + text + ": exit status 1 (" + text + ")");
}

TEST(SystemCommandRunner, AMissingProgramNamesItselfAndTheStartFailure) {
  SystemCommandRunner runner;
  const auto st = run(runner, {"hushway-no-such-tool", "x"});
  ASSERT_FALSE(st.has_value());
  const std::string& text = st.error().text();
  EXPECT_EQ(text.rfind("hushway-no-such-tool x: start ", 0), 0u) << text;
  EXPECT_NE(text.find("\\hushway-no-such-tool.exe: "), std::string::npos) << text;
}

TEST(SystemCommandRunner, AToolBesideUsOrOnThePathIsNotTakenForASystemTool) {
  // A bare name would find this copy through the working folder or PATH.
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("hushway-planted-tool-{}", GetCurrentProcessId());
  fs::create_directories(dir);
  fs::copy_file(Child(), dir / L"hushway-planted.exe", fs::copy_options::overwrite_existing);
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  wchar_t found[MAX_PATH];
  const bool findable =
      SearchPathW(nullptr, L"hushway-planted.exe", nullptr, MAX_PATH, found, nullptr) != 0;
  SystemCommandRunner runner;
  const auto st = run(runner, {"hushway-planted", "exit", "0"});
  fs::current_path(before);
  fs::remove_all(dir);
  ASSERT_TRUE(findable) << "the plain search would not find the planted program";
  ASSERT_FALSE(st.has_value()) << "the planted program ran";
  EXPECT_NE(
      st.error().text().find("start " + Narrow(SystemDirectory()) + "\\hushway-planted.exe: "),
      std::string::npos)
      << st.error().text();
}

TEST(SystemCommandRunner, AHungProgramIsEndedAtTheTimeLimit) {
  SystemCommandRunner runner(std::chrono::milliseconds(500));
  const auto st = run(runner, {Child(), "hang"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), Child() + " hang: did not finish within 0.5s and was ended ()");
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kTimeout));
}

}  // namespace
}  // namespace hushway::platform::windows
