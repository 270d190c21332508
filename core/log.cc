#include "core/log.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "core/path_text.h"

namespace hushway::core {
namespace {

std::atomic<bool> debug_enabled{false};

}  // namespace

Logger& Logger::Get() {
  static Logger logger;
  return logger;
}

void Logger::SetStderr(bool on) {
  std::lock_guard lock(mu_);
  to_stderr_ = on;
}

Status Logger::OpenFile(const std::filesystem::path& path) {
  // A log that cannot be moved aside is appended to as it is: losing the rotation is better
  // than losing the log.
  (void)RotateIfLarge(path);
  std::FILE* f = OpenPath(path, "a");
  if (f == nullptr) {
    return Fail(Error::Wrap("open log " + Utf8(path) + ": ", SystemError(errno)));
  }
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return {};
}

void Logger::CloseFile() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void Logger::Write(std::string_view message) {
  std::string line = LogTimestamp();
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(mu_);
  if (to_stderr_) std::fwrite(line.data(), 1, line.size(), stderr);
  if (file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

Status RotateIfLarge(const std::filesystem::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= limit) return {};
  auto older = path;
  older += ".1";
  std::filesystem::remove(older, ec);
  std::filesystem::rename(path, older, ec);
  if (ec) return Fail("rotate log " + Utf8(path) + ": " + ec.message());
  return {};
}

#ifdef _WIN32
std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}
std::tm UTCTime(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}
#else
std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}
std::tm UTCTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}
#endif

std::string LogTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  const std::tm tm = LocalTime(secs);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void SetDebug(bool on) { debug_enabled.store(on); }
bool DebugEnabled() { return debug_enabled.load(); }

}  // namespace hushway::core
