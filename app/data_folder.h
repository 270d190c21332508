// The per-user data folder ("CorvaneHushway" in the user's configuration folder) and the
// small files in it: the device identifier, the secrets file and the identity file. The folder
// is made owner-only and the files owner read-write, where the platform honours modes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace hushway::app {

// Creates `folder` (and missing parents) with owner-only rights when it is missing, and takes
// every right of others from it when it exists.
core::Status EnsureDataFolder(const std::filesystem::path& folder);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

// Replaces `file` with `data`, owner read-write only. The mode is set before any byte is
// written, so the content is never readable by others.
core::Status WritePrivateFile(const std::filesystem::path& file, std::string_view data);

}  // namespace hushway::app
