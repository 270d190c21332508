// Sends the process log to a temporary file for the lifetime of the object (and not to
// standard error), so a test can check which lines were written. One at a time per process.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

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
  // How much was logged so far: a mark for Since.
  std::size_t Mark() const { return Text().size(); }
  // Whether `part` was logged after `mark`, waiting up to `limit` for it.
  bool Since(std::size_t mark, const std::string& part,
             std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const std::string t = Text();
      if (t.size() > mark && t.find(part, mark) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::filesystem::path path_;
};

}  // namespace hushway::testing
