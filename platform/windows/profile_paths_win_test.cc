// The application's files for a user whose profile folder has letters outside the ANSI code
// page (1252 under Wine here: "ë" is in it, "Ł" is not): the configuration folder, the log,
// the data folder's files, the support bundle at a chosen path, the service's log and the web
// view's storage all land where the wide-character environment says.
#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "app/app.h"
#include "app/data_folder.h"
#include "app/logging.h"
#include "app/service.h"
#include "app/system_info.h"
#include "core/log.h"
#include "core/path_text.h"
#include "platform/windows/user_folders_win.h"
#include "platform/windows/windows_service.h"
#include "tests/support/fake_control.h"
#include "tests/support/fake_shell.h"

namespace hushway::platform::windows {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kUser[] = L"Zo\u00eb \u0141ukasz";
constexpr char kUserUtf8[] = "Zo\xc3\xab \xc5\x81ukasz";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::wstring> Environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr) return std::nullopt;
  return std::wstring(value);
}

// Sets a variable the way the system hands it to a program: whole in the wide environment,
// and in the C library's narrow copy only as far as the code page can hold it.
void SetEnvironment(const wchar_t* name, const std::optional<std::wstring>& value) {
  ASSERT_EQ(_wputenv_s(name, value ? value->c_str() : L""), 0);
}

class NonAsciiProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("hushway-profile-{}", GetCurrentProcessId());
    profile_ = root_ / kUser;
    roaming_ = profile_ / L"AppData" / L"Roaming";
    local_ = profile_ / L"AppData" / L"Local";
    fs::create_directories(roaming_);
    fs::create_directories(local_);
    oldRoaming_ = Environment(L"APPDATA");
    oldLocal_ = Environment(L"LOCALAPPDATA");
    SetEnvironment(L"APPDATA", roaming_.wstring());
    SetEnvironment(L"LOCALAPPDATA", local_.wstring());
    core::Logger::Get().SetStderr(false);
  }
  void TearDown() override {
    core::Logger::Get().CloseFile();
    core::Logger::Get().SetStderr(true);
    SetEnvironment(L"APPDATA", oldRoaming_);
    SetEnvironment(L"LOCALAPPDATA", oldLocal_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_, profile_, roaming_, local_;
  std::optional<std::wstring> oldRoaming_, oldLocal_;
};

TEST_F(NonAsciiProfile, TheCodePageCannotHoldTheProfilePath) {
  // The premise of every test here: what the narrow environment holds is not the folder.
  EXPECT_EQ(GetACP(), 1252u);
  const char* narrow = std::getenv("APPDATA");
  ASSERT_NE(narrow, nullptr);
  EXPECT_NE(fs::path(narrow), roaming_);
}

TEST_F(NonAsciiProfile, TheConfigurationFolderIsTheRoamingFolderWhole) {
  EXPECT_EQ(app::configDir(), roaming_);
  EXPECT_EQ(RoamingAppData(), roaming_);
  EXPECT_EQ(LocalAppData(), local_);
}

TEST_F(NonAsciiProfile, TheLogOpensInTheProfile) {
  const fs::path log = app::initLogging(app::configDir(), "1.2.3");
  const fs::path want = roaming_ / L"CorvaneHushway" / L"logs" / L"hushway.log";
  EXPECT_EQ(log, want);
  core::logf("a line after the start");
  core::Logger::Get().CloseFile();
  const std::string text = ReadFile(want);
  EXPECT_NE(text.find("=== Hushway 1.2.3 starting (windows/amd64) ==="), std::string::npos) << text;
  EXPECT_NE(text.find("a line after the start"), std::string::npos) << text;
}

TEST_F(NonAsciiProfile, TheDataFolderFilesAreWrittenAndReadBack) {
  const fs::path folder = app::dataFolder(app::configDir());
  ASSERT_TRUE(app::EnsureDataFolder(folder).has_value());
  ASSERT_TRUE(app::WritePrivateFile(folder / "device_id", "abc123").has_value());
  EXPECT_EQ(ReadFile(roaming_ / L"CorvaneHushway" / L"device_id"), "abc123");
  EXPECT_EQ(app::ReadWholeFile(folder / "device_id"), "abc123");

  // A failure names the folder in UTF-8, as every text of the program is.
  const auto failed = app::WritePrivateFile(folder / "missing" / "secrets.json", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find(kUserUtf8), std::string::npos) << failed.error().text();
}

TEST_F(NonAsciiProfile, TheSupportBundleIsSavedAtTheChosenPath) {
  testing::FakeShell shell;
  app::AppParts parts;
  parts.newBackend = [] {
    return app::BackendChoice{std::make_unique<testing::FakeControl>(), "local"};
  };
  parts.configDir = app::configDir();
  parts.version = "1.2.3";
  app::App app(shell, std::move(parts));
  app.ServiceStartup();
  core::logf("a line for the bundle");

  // The dialog answers in UTF-8, as the shell turns the chosen wide path into text.
  const fs::path chosen = profile_ / L"T\u00e9l\u00e9chargements" / L"bundle.zip";
  fs::create_directories(chosen.parent_path());
  const std::string chosenText = core::Utf8(chosen);
  shell.SetSaveAnswer(chosenText);
  const auto answer = app.Call("ExportSupportBundle", core::json::Json::array({"theme=dark"}));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_EQ((*answer)["path"], chosenText) << answer->dump();
  const std::string zip = ReadFile(chosen);
  EXPECT_TRUE(zip.starts_with("PK\x03\x04")) << "no zip at the chosen path";
  EXPECT_NE(zip.find("logs/hushway.log"), std::string::npos);
  app.ServiceShutdown();

  // The log says where it went, in UTF-8.
  core::Logger::Get().CloseFile();
  EXPECT_NE(ReadFile(roaming_ / L"CorvaneHushway" / L"logs" / L"hushway.log")
                .find("support bundle exported -> " + chosenText),
            std::string::npos);
}

TEST_F(NonAsciiProfile, TheServiceLogOpensUnderAProgramDataWithAnyLetters) {
  const fs::path programData = profile_ / L"ProgramData";
  fs::create_directories(programData);
  ServiceParts parts;
  parts.programData = core::Utf8(programData);
  parts.folders = &SystemFolderSecurity();
  WindowsServiceSystem system(std::move(parts));
  app::initServiceLogging(system, "1.2.3");
  core::Logger::Get().CloseFile();
  const fs::path log = system.LogPath();
  EXPECT_EQ(log, programData / L"CorvaneHushway" / L"logs" / L"service.log");
  EXPECT_NE(ReadFile(log).find("=== Hushway service 1.2.3 starting ==="), std::string::npos);
}

TEST_F(NonAsciiProfile, TheWebViewKeepsItsStorageInTheLocalFolder) {
  EXPECT_EQ(WebViewUserData(), local_ / L"CorvaneHushway" / L"webview");
}

}  // namespace
}  // namespace hushway::platform::windows
