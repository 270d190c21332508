#include "platform/windows/system_library_win.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/windows/wintun_api.h"
#include "tests/support/program_folder_win.h"

namespace hushway::platform::windows {
namespace {

namespace fs = std::filesystem;

using testing::ProgramFolder;

// A folder that is both the working folder and on PATH, holding copies of the empty probe DLL
// under the given names: where the default search would find them.
class PlantedFolder {
 public:
  explicit PlantedFolder(std::initializer_list<const wchar_t*> names)
      : dir_(fs::temp_directory_path() /
             fmt::format("hushway-planted-dll-{}", GetCurrentProcessId())),
        before_(fs::current_path()) {
    fs::create_directories(dir_);
    for (const wchar_t* n : names) {
      fs::copy_file(ProgramFolder() / L"hushway_test_probe.dll", dir_ / n,
                    fs::copy_options::overwrite_existing);
    }
    fs::current_path(dir_);
    wchar_t path[32767];
    const DWORD n = GetEnvironmentVariableW(L"PATH", path, 32767);
    oldPath_.assign(path, n);
    SetEnvironmentVariableW(L"PATH", (dir_.wstring() + L";" + oldPath_).c_str());
  }
  ~PlantedFolder() {
    SetEnvironmentVariableW(L"PATH", oldPath_.c_str());
    fs::current_path(before_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_, before_;
  std::wstring oldPath_;
};

TEST(SystemLibrary, ADllBesideTheProgramIsLoaded) {
  auto m = LoadAppOrSystemLibrary(L"hushway_test_probe.dll");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  FreeLibrary(*m);
  // But never for a system DLL.
  m = LoadSystemLibrary(L"hushway_test_probe.dll");
  EXPECT_FALSE(m.has_value());
}

TEST(SystemLibrary, APlantedDllIsNotTaken) {
  PlantedFolder planted({L"hushway-planted.dll"});
  // The plain search would take it...
  HMODULE plain = LoadLibraryW(L"hushway-planted.dll");
  ASSERT_NE(plain, nullptr) << "the planted DLL is not where the default search looks";
  FreeLibrary(plain);
  // ...ours does not.
  EXPECT_FALSE(LoadAppOrSystemLibrary(L"hushway-planted.dll").has_value());
  EXPECT_FALSE(LoadSystemLibrary(L"hushway-planted.dll").has_value());
}

TEST(SystemLibrary, SystemDllsLoadFromTheSystemDirectory) {
  auto m = LoadSystemLibrary(L"iphlpapi.dll");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(*m, path, MAX_PATH);
  EXPECT_EQ(_wcsicmp(fs::path(path).parent_path().c_str(), SystemDirectory().c_str()), 0);
}

TEST(SystemLibrary, WintunWithoutTheDllSaysItCannotLoadIt) {
  // A wintun.dll in the working folder and on PATH is not the driver's.
  PlantedFolder planted({L"wintun.dll"});
  auto adapter = SystemWintun()->CreateAdapter("Hushway", "WireGuard");
  ASSERT_FALSE(adapter.has_value());
  EXPECT_EQ(adapter.error().text().rfind("Unable to load library: ", 0), 0u)
      << adapter.error().text();
}

}  // namespace
}  // namespace hushway::platform::windows
