#include "platform/linux/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/log.h"
#include "hushway/build_settings.h"

namespace hushway::platform {

namespace fs = std::filesystem;

Autostart::Autostart(fs::path file, fs::path exe) : file_(std::move(file)), exe_(std::move(exe)) {}

fs::path Autostart::UserEntry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A relative value is invalid and ignored.
  if (config != nullptr && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : "") / ".config";
  }
  return base / "autostart" / "hushway.desktop";
}

std::string AutostartExec(const fs::path& exe) {
  // The argument is quoted, with the quoting characters escaped inside; then a field code's
  // "%" is doubled; then the value escapes of every desktop-entry string apply on top.
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += "\" --tray";
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

bool Autostart::Enabled() const {
  std::error_code ec;
  return fs::is_regular_file(file_, ec);
}

bool Autostart::Set(bool enable) const {
  std::error_code ec;
  if (!enable) {
    fs::remove(file_, ec);
    if (ec) core::logf("autostart: cannot remove {}: {}", file_.string(), ec.message());
    return Enabled();
  }
  if (exe_.empty()) return Enabled();  // the program's own path is unknown: nothing to write
  fs::create_directories(file_.parent_path(), ec);
  // Written beside the entry and renamed over it, so a session never reads half a file.
  const fs::path temp = file_.string() + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Corvane Hushway\n"
        << "Comment=Corvane Hushway VPN\n"
        << "Exec=" << AutostartExec(exe_) << "\n"
        << "Icon=" << build::kAppID << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    if (!out.flush()) {
      core::logf("autostart: cannot write {}", temp.string());
      fs::remove(temp, ec);
      return Enabled();
    }
  }
  fs::rename(temp, file_, ec);
  if (ec) {
    core::logf("autostart: cannot write {}: {}", file_.string(), ec.message());
    fs::remove(temp, ec);
  }
  return Enabled();
}

}  // namespace hushway::platform
