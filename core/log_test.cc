#include "core/log.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/task.h"

namespace hushway::core {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hushway-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "hushway.log";
    Logger::Get().SetStderr(false);
  }
  void TearDown() override {
    Logger::Get().CloseFile();
    Logger::Get().SetStderr(true);
    SetDebug(false);
    fs::remove_all(dir_);
  }
  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void WriteBytes(const fs::path& p, size_t n) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
  }

  fs::path dir_, path_;
};

TEST_F(LogTest, LineHasDateTimeWithMicrosecondsThenMessage) {
  ASSERT_TRUE(Logger::Get().OpenFile(path_));
  logf("dns: {} resolvers", 2);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} dns: 2 resolvers)")))
      << lines[0];
}

TEST_F(LogTest, RotatesOnlyWhenLargerThanTheLimit) {
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(path_);
    fs::path older = path_;
    older += ".1";
    WriteBytes(older, 3);  // an older rotation is replaced
    WriteBytes(path_, c.size);
    ASSERT_TRUE(Logger::Get().OpenFile(path_));
    Logger::Get().CloseFile();
    EXPECT_EQ(fs::file_size(older), c.rotated ? c.size : 3u);
    EXPECT_EQ(fs::file_size(path_), c.rotated ? 0u : c.size);
  }
}

TEST_F(LogTest, ManyThreadsNeverInterleaveInsideALine) {
  ASSERT_TRUE(Logger::Get().OpenFile(path_));
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logf("t{} {}", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  const std::regex whole(R"(.{26} t(\d) ([a-h])\2{199})");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
  }
}

TEST_F(LogTest, DebugLinesOnlyWhileSwitchedOnAndMarked) {
  ASSERT_TRUE(Logger::Get().OpenFile(path_));
  dbgf("hidden {}", 1);
  SetDebug(true);
  dbgf("shown {}", 2);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(27), "[dbg] shown 2");
}

TEST_F(LogTest, FaultingTaskIsLoggedAndItsExitActionsStillRun) {
  ASSERT_TRUE(Logger::Get().OpenFile(path_));
  bool released = false;
  recoverGo("downstream", [&] {
    ScopeExit release([&] { released = true; });
    throw std::runtime_error("index out of range");
  });
  EXPECT_TRUE(released);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(27), "engine: downstream recovered from panic: index out of range");
}

}  // namespace
}  // namespace hushway::core
