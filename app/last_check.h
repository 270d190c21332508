// The last connection check's report, kept in the per-user data folder (owner-only) for the
// support bundle, whichever ran it: `hushway diagnose` or the settings page.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "app/connection_check.h"
#include "core/error.h"

namespace hushway::app {

// Replaces the kept report with `check`, run at `when`.
core::Status SaveLastCheck(const std::filesystem::path& dataFolder, const ConnectionCheck& check,
                           std::time_t when);
// The kept report as text ("checked: <time>" and the report); nothing when there is none.
std::optional<std::string> LoadLastCheck(const std::filesystem::path& dataFolder);

}  // namespace hushway::app
