// Names of the system this build runs on, in the words the page and the support bundle use,
// and the per-user folders the application keeps its files in.
#pragma once

#include <filesystem>

namespace hushway::app {

// "linux" or "windows".
const char* OSName();
// "amd64", "arm64", ...
const char* ArchName();

// The user's configuration folder (roaming application data on Windows, $XDG_CONFIG_HOME or
// ~/.config on Linux); the system's temporary folder when it cannot be determined.
std::filesystem::path configDir();

// The application's per-user data folder inside `config`: logs, secrets, identity, device id.
inline std::filesystem::path dataFolder(const std::filesystem::path& config) {
  return config / "CorvaneHushway";
}

}  // namespace hushway::app
