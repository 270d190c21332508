// Start-up registration on Linux: an XDG autostart entry that starts the program hidden in the
// tray when the user signs in. The file's presence is the setting; nothing else stores it.
#pragma once

#include <filesystem>
#include <string>

namespace hushway::platform {

class Autostart {
 public:
  // `file`: the entry to write; `exe`: the full path of the program it starts.
  Autostart(std::filesystem::path file, std::filesystem::path exe);

  // The entry in the user's autostart folder ($XDG_CONFIG_HOME, else ~/.config).
  static std::filesystem::path UserEntry();

  bool Enabled() const;
  // Writes or removes the entry; answers the state read back afterwards.
  bool Set(bool enable) const;

 private:
  const std::filesystem::path file_;
  const std::filesystem::path exe_;
};

// The Exec line's value that runs `exe` with "--tray", quoted and escaped for a desktop entry.
std::string AutostartExec(const std::filesystem::path& exe);

}  // namespace hushway::platform
