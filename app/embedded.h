// Files the program carries inside itself (embedded at build time by cmake/Embed.cmake).
#pragma once

#include <string_view>

namespace hushway::app::embedded {

std::string_view IndexHtml();    // frontend/index.html with its security policy: the page
std::string_view RuntimeJs();    // app/runtime.js: the shell's runtime module for the page
std::string_view BuildConfig();  // build/config.yml: the build configuration
// ICO files of PNG images (icons/, made by scripts/make-icons.sh).
std::string_view TrayIcon();           // the tray in every state but "connected"
std::string_view TrayConnectedIcon();  // the tray while "connected"
std::string_view AppIcon();            // the application

}  // namespace hushway::app::embedded
