// The per-user folders the desktop application keeps its files in, read through the
// wide-character API: a profile path with letters outside the ANSI code page (Ł where the code
// page is 1252) is kept whole, which the C library's narrow environment is not. Windows only
// (it also defines app::configDir for this system).
#pragma once

#include <filesystem>

namespace hushway::platform::windows {

// The roaming application-data folder (APPDATA, else the shell's known folder); empty when
// neither names one.
std::filesystem::path RoamingAppData();
// The local application-data folder (LOCALAPPDATA, else the shell's known folder): what
// belongs to this computer only, such as the web view's caches and storage.
std::filesystem::path LocalAppData();

// The web view's storage and caches: "CorvaneHushway\webview" in the local application data
// (the system's temporary folder when there is none), never in the roaming folder that is
// copied at every sign-in, nor beside the program, which is not writable under Program Files.
std::filesystem::path WebViewUserData();

}  // namespace hushway::platform::windows
