// Files the program carries inside itself (embedded at build time by cmake/Embed.cmake).
#pragma once

#include <string_view>

namespace hushway::app::embedded {

std::string_view IndexHtml();    // frontend/index.html: the page
std::string_view RuntimeJs();    // app/runtime.js: the shell's runtime module for the page
std::string_view BuildConfig();  // build/config.yml: the build configuration

}  // namespace hushway::app::embedded
