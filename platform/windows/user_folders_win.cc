#include "platform/windows/user_folders_win.h"

// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <string>

#include "app/system_info.h"
#include "platform/windows/program_text_win.h"

namespace hushway::platform::windows {
namespace {

std::filesystem::path KnownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

std::filesystem::path UserFolder(const wchar_t* variable, const KNOWNFOLDERID& id) {
  if (auto value = EnvironmentValue(variable); value && !value->empty()) return *value;
  return KnownFolder(id);
}

}  // namespace

std::filesystem::path RoamingAppData() { return UserFolder(L"APPDATA", FOLDERID_RoamingAppData); }

std::filesystem::path LocalAppData() { return UserFolder(L"LOCALAPPDATA", FOLDERID_LocalAppData); }

std::filesystem::path WebViewUserData() {
  std::filesystem::path local = LocalAppData();
  if (local.empty()) local = std::filesystem::temp_directory_path();
  return app::dataFolder(local) / "webview";
}

}  // namespace hushway::platform::windows

namespace hushway::app {

std::filesystem::path configDir() {
  if (auto roaming = platform::windows::RoamingAppData(); !roaming.empty()) return roaming;
  return std::filesystem::temp_directory_path();
}

}  // namespace hushway::app
