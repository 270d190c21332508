// The support bundle: a zip file with a diagnostics summary and the application's and the
// service's logs, which the user saves and sends to support. It never holds a password, a
// token or a key: the diagnostics take only the snapshot (which has none), the page's
// settings summary and the last connection check's report (which have none either).
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "engine/snapshot.h"

namespace hushway::app {

// The page's answer: "ok", then "path" and "error" when not empty.
struct BundleResult {
  bool ok = false;
  std::string path;
  std::string error;  // empty when the user cancelled
};
core::json::OrderedJson ToJson(const BundleResult& r);

// What the diagnostics text reports.
struct DiagnosticsFacts {
  std::time_t now = 0;
  std::string version;
  bool debugLog = false;
  std::string engMode;
  std::optional<engine::Snapshot> snapshot;  // when a backend is set
  std::string lastCheck;                     // the last connection check's report; "" when none
};
std::string diagnostics(const DiagnosticsFacts& facts, std::string_view settings);

// "2026-12-14T05:18:51+01:00" for `t` in local time.
std::string RFC3339Local(std::time_t t);
// "hushway-support-YYYYMMDD-HHMM.zip" for `t` in local time.
std::string bundleFileName(std::time_t t);

// One zip entry copied from a file; left out when the file cannot be read.
struct BundleFile {
  std::string entry;  // "logs/hushway.log"
  std::filesystem::path source;
};
// The entries in bundle order: the application's log and its previous one, then the
// service's two when its log path is known (not empty).
std::vector<BundleFile> bundleLogs(const std::filesystem::path& appLog,
                                   const std::filesystem::path& serviceLog);

// The zip archive: "diagnostics.txt" first, then `files` in order; every entry Deflate
// compressed and dated 1980-01-01 00:00, the format's own "no time".
core::Result<std::string> buildBundle(std::string_view diagnosticsText,
                                      const std::vector<BundleFile>& files);

// Replaces `path` with `bytes`. On any failure the partly written file is removed and the
// error says what failed.
core::Status writeBundleFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace hushway::app
