// The process log: one logger per process, whole lines from any thread, to standard error
// and/or a file. A line is "YYYY/MM/DD HH:MM:SS.uuuuuu message" in local time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace hushway::core {

// A log larger than this is moved aside (".1") when it is opened at start.
inline constexpr std::uintmax_t kLogRotateBytes = 2097152;

class Logger {
 public:
  static Logger& Get();

  void SetStderr(bool on);
  // Rotates `path` once when it is larger than kLogRotateBytes, then appends to it; a rotation
  // that fails leaves the file as it is.
  Status OpenFile(const std::filesystem::path& path);
  void CloseFile();
  void Write(std::string_view message);

 private:
  std::mutex mu_;
  bool to_stderr_ = true;       // guarded by mu_
  std::FILE* file_ = nullptr;   // guarded by mu_
};

// Moves `path` to `path` + ".1" (replacing an older one) when it is larger than `limit`.
Status RotateIfLarge(const std::filesystem::path& path, std::uintmax_t limit = kLogRotateBytes);

// Calendar fields of `t` in local time and in UTC.
std::tm LocalTime(std::time_t t);
std::tm UTCTime(std::time_t t);

// "2026/12/14 05:18:51.123456" for the current local time.
std::string LogTimestamp();

void SetDebug(bool on);
bool DebugEnabled();

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  Logger::Get().Write(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void dbgf(fmt::format_string<Args...> format, Args&&... args) {
  if (!DebugEnabled()) return;
  Logger::Get().Write("[dbg] " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace hushway::core
