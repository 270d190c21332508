/*
 * Runs ResolvConf against real files in a directory of its own for each test, never the system's
 * resolv.conf. The first tests go through Set and Revert on one object and check the file, the
 * copy kept beside it and the state after the revert. The last one writes by hand what an earlier
 * run could have left and calls the static Recover, which has nothing but the files to judge by.
 */
#include "platform/linux/resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step reads it.
void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A pid that has certainly ended: a child that exited and was reaped.
int DeadPid() {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, which would otherwise repeat the test process's
  // own in the child.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // Reaped by the wait above, so no zombie keeps a /proc entry for this id.
  return pid;
}

class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; what an earlier run with the same id left
    // is cleared first.
    dir_ = fs::temp_directory_path() /
           ("hushway-resolv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "resolv.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, path_;
  const std::string original_ = "nameserver 192.168.1.1\nsearch example.lan\n";
};

TEST_F(ResolvConfTest, WritesOursAndRestoresTheOriginalExactly) {
  Write(path_, original_);
  ResolvConf rc(path_);
  ASSERT_TRUE(rc.Set(7, {A("10.8.0.1"), A("2001:db8::53")}).has_value());
  const std::string ours = Read(path_);
  EXPECT_NE(ours.find("nameserver 10.8.0.1\nnameserver 2001:db8::53\n"), std::string::npos);
  EXPECT_EQ(ours.find("192.168.1.1"), std::string::npos);
  EXPECT_EQ(Read(ResolvConf::KeptPath(path_)), original_);

  // A second Set replaces ours but keeps the true original.
  ASSERT_TRUE(rc.Set(7, {A("10.8.0.2")}).has_value());
  EXPECT_NE(Read(path_).find("nameserver 10.8.0.2\n"), std::string::npos);
  EXPECT_EQ(Read(ResolvConf::KeptPath(path_)), original_);

  rc.Revert(7);
  EXPECT_EQ(Read(path_), original_);
  EXPECT_FALSE(fs::exists(ResolvConf::KeptPath(path_)));
}

TEST_F(ResolvConfTest, EmptyListLeavesResolversAlone) {
  Write(path_, original_);
  ResolvConf rc(path_);
  // An empty list returns before anything is marked as replaced, so the Revert below has nothing
  // to undo and must not delete the file.
  ASSERT_TRUE(rc.Set(7, {}).has_value());
  EXPECT_EQ(Read(path_), original_);
  EXPECT_FALSE(fs::exists(ResolvConf::KeptPath(path_)));
  rc.Revert(7);
  EXPECT_EQ(Read(path_), original_);
}

TEST_F(ResolvConfTest, KeepsASymbolicLinkAsALink) {
  Write(dir_ / "target.conf", original_);
  fs::create_symlink(dir_ / "target.conf", path_);
  ResolvConf rc(path_);
  ASSERT_TRUE(rc.Set(7, {A("10.8.0.1")}).has_value());
  // Renaming moves the link itself, not its target; the new file then takes the free name as a
  // regular one.
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(Read(dir_ / "target.conf"), original_) << "the link's target must stay untouched";
  rc.Revert(7);
  ASSERT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), dir_ / "target.conf");
}

// With no original to keep, Revert deletes the written file instead of moving one back.
TEST_F(ResolvConfTest, MissingOriginalIsMissingAgainAfterRevert) {
  ResolvConf rc(path_);
  ASSERT_TRUE(rc.Set(7, {A("10.8.0.1")}).has_value());
  EXPECT_TRUE(fs::exists(path_));
  rc.Revert(7);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ResolvConfTest, RecoverRestoresOnlyWhatADeadRunLeft) {
  struct Case {
    const char* name;
    std::function<std::string()> current;  // what resolv.conf holds at start
    bool kept;                             // an original is kept aside
    std::string want;                      // resolv.conf after Recover
    bool kept_after;
  };
  // The start must match the header ResolvConf writes, character for character, because the
  // owner's id is read from right behind it. The rest of the line plays no part in recovery.
  const std::string by_dead = "# Written by Hushway for pid " + std::to_string(DeadPid()) +
                              "; the original is elsewhere\nnameserver 10.8.0.1\n";
  const std::string by_us = "# Written by Hushway for pid " + std::to_string(::getpid()) +
                            "; the original is elsewhere\nnameserver 10.8.0.1\n";
  const std::string by_system = "nameserver 192.168.9.9\n";
  const Case cases[] = {
      {"ours, owner dead", [&] { return by_dead; }, true, original_, false},
      {"ours, owner still running", [&] { return by_us; }, true, by_us, true},
      {"system rewrote it since", [&] { return by_system; }, true, by_system, false},
      {"nothing left behind", [&] { return original_; }, false, original_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path_, c.current());
    // The cases share one directory, and the one with a running owner leaves its kept file behind,
    // so each case begins by removing it.
    fs::remove(ResolvConf::KeptPath(path_));
    if (c.kept) Write(ResolvConf::KeptPath(path_), original_);
    ResolvConf::Recover(path_);
    EXPECT_EQ(Read(path_), c.want);
    EXPECT_EQ(fs::exists(ResolvConf::KeptPath(path_)), c.kept_after);
  }
}

}  // namespace
}  // namespace hushway::platform
