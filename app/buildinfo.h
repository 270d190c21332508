// The application version, read from the build configuration text (a YAML document whose
// top-level block "info" holds "version"), which the program carries inside itself. Only the
// small part of YAML that this file uses is understood: top-level keys and indented
// "key: value" lines, values plain or quoted, "#" comments.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace hushway::app::buildinfo {

// The value of `key` inside the "info" block; fails with "build/config.yml: no info.KEY found"
// or, for a quote that never closes, "... info.KEY has an unterminated quote".
core::Result<std::string> field(std::string_view text, std::string_view key);

// info.version, which must be MAJOR.MINOR.PATCH.
core::Result<std::string> Version(std::string_view text);

// Version of the configuration embedded at build time, or "0.0.0" when it cannot be read.
std::string EmbeddedVersion();

}  // namespace hushway::app::buildinfo
