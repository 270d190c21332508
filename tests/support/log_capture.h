// Sends the process log to a temporary file for the lifetime of the object (and not to
// standard error), so a test can check which lines were written. One at a time per process.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/log.h"

namespace hushway::testing {

class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> n{0};
    path_ =
        std::filesystem::temp_directory_path() /
        ("hw-log-" + std::to_string(std::random_device()()) + "-" + std::to_string(n++) + ".log");
    std::filesystem::remove(path_);
    (void)core::Logger::Get().OpenFile(path_);
    core::Logger::Get().SetStderr(false);
  }
  ~LogCapture() {
    core::Logger::Get().CloseFile();
    core::Logger::Get().SetStderr(true);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }

 private:
  std::filesystem::path path_;
};

}  // namespace hushway::testing
