// Lists the kill switch's nftables table over and over, from a shell of its own in a network
// namespace, and counts the listings that found no table: the way a test sees whether a
// rebuild ever left a moment without it. A process of its own, because libnftables keeps
// process-wide state that two threads of one test must not share.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace hushway::testing {

class TableSampler {
 public:
  struct Counts {
    int samples = 0;
    int missing = 0;
  };

  explicit TableSampler(const std::string& ns)
      : stopFile_(std::filesystem::temp_directory_path() /
                  ("hushway-sampler-" + std::to_string(::getpid()) + "-" + ns)) {
    std::filesystem::remove(stopFile_);
    const std::string cmd = "ip netns exec " + ns + " sh -c 'while [ ! -e " + stopFile_.string() +
                            " ]; do nft list table inet hushway >/dev/null 2>&1 && echo y ||"
                            " echo n; done'";
    pipe_ = ::popen(cmd.c_str(), "r");
    reader_ = std::thread([this] {
      if (pipe_ == nullptr) return;
      for (int c; (c = std::fgetc(pipe_)) != EOF;) {
        if (c == 'y' || c == 'n') ++samples_;
        if (c == 'n') ++missing_;
      }
    });
  }
  ~TableSampler() { Stop(); }
  TableSampler(const TableSampler&) = delete;
  TableSampler& operator=(const TableSampler&) = delete;

  // Ends the sampling; the counts of the whole run.
  Counts Stop() {
    if (reader_.joinable()) {
      std::FILE* f = std::fopen(stopFile_.c_str(), "w");
      if (f != nullptr) std::fclose(f);
      reader_.join();
      if (pipe_ != nullptr) ::pclose(pipe_);
      pipe_ = nullptr;
      std::filesystem::remove(stopFile_);
    }
    return {samples_.load(), missing_.load()};
  }

  // The listings so far.
  int Samples() const { return samples_.load(); }

  // Waits (bounded) until the shell has listed the table at least `n` times.
  bool AwaitSamples(int n) {
    for (int i = 0; i < 500; ++i) {
      if (samples_.load() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  const std::filesystem::path stopFile_;
  std::FILE* pipe_ = nullptr;
  std::atomic<int> samples_{0}, missing_{0};
  std::thread reader_;
};

}  // namespace hushway::testing
