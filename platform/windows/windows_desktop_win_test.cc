// The Windows desktop parts on the real system calls that Wine runs: the user's registry and
// the Native Wi-Fi functions.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/desktop_apis.h"
#include "platform/windows/windows_desktop.h"

namespace hushway::platform::windows {
namespace {

TEST(UserRegistryWin, StringValuesAreWrittenReadAndDeleted) {
  const std::string key = "Software\\HushwayTest\\" + std::to_string(GetCurrentProcessId());
  auto registry = NewUserRegistry();
  EXPECT_EQ(registry->ReadString(key, "Name"), std::nullopt);  // no key yet
  ASSERT_TRUE(registry->CreateKey(key));
  EXPECT_EQ(registry->ReadString(key, "Name"), std::nullopt);
  const std::string value = "\"C:\\Program Files\\Corvane Hushway\\hushway.exe\" --tray — ø";
  ASSERT_TRUE(registry->WriteString(key, "Name", value));
  EXPECT_EQ(registry->ReadString(key, "Name"), value);
  EXPECT_TRUE(registry->DeleteValue(key, "Name"));
  EXPECT_FALSE(registry->DeleteValue(key, "Name"));
  EXPECT_EQ(registry->ReadString(key, "Name"), std::nullopt);
  RegDeleteKeyW(HKEY_CURRENT_USER, (L"Software\\HushwayTest\\" +
                                    std::to_wstring(GetCurrentProcessId())).c_str());
}

TEST(UserRegistryWin, ADwordIsNoStartUpEntry) {
  const std::string key = "Software\\HushwayTest\\dword" + std::to_string(GetCurrentProcessId());
  auto registry = NewUserRegistry();
  ASSERT_TRUE(registry->CreateKey(key));
  HKEY h = nullptr;
  const std::wstring wkey(key.begin(), key.end());
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wkey.c_str(), 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
  const DWORD one = 1;
  RegSetValueExW(h, L"Name", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(h);
  EXPECT_EQ(registry->ReadString(key, "Name"), std::nullopt);
  RegDeleteKeyW(HKEY_CURRENT_USER, wkey.c_str());
}

TEST(StartupWin, TheRunValueRoundTripsThroughTheRealRegistry) {
  auto registry = NewUserRegistry();
  SystemCommandRunner runner;
  const bool before = LaunchAtStartup(*registry);
  const auto saved = registry->ReadString(kRunKey, kRunValue);
  EXPECT_TRUE(SetLaunchAtStartup(*registry, runner, "C:\\Program Files\\H\\hushway.exe", true));
  EXPECT_EQ(registry->ReadString(kRunKey, kRunValue), "\"C:\\Program Files\\H\\hushway.exe\" --tray");
  EXPECT_FALSE(SetLaunchAtStartup(*registry, runner, "", false));
  if (saved) registry->WriteString(kRunKey, kRunValue, *saved);
  EXPECT_EQ(LaunchAtStartup(*registry), before);
}

TEST(WlanWin, WithoutWiFiTheRecordIsNotConnectedOrUnavailable) {
  auto wlan = NewWlanApi();
  const core::json::OrderedJson record = CurrentWiFi(*wlan);
  EXPECT_EQ(record["connected"], false);
  EXPECT_EQ(record["secured"], false);
  if (record.contains("error")) {
    EXPECT_EQ(record["error"], "unavailable");
  }
}

}  // namespace
}  // namespace hushway::platform::windows
