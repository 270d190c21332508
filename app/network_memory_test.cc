#include "app/network_memory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "app/data_folder.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kStart = 1'800'000'000;

class NetworkMemoryTest : public ::testing::Test {
 protected:
  NetworkMemoryTest()
      : dir_(fs::temp_directory_path() / ("hw-networks-" + std::to_string(std::random_device()()))),
        file_(dir_ / "CorvaneHushway" / "networks.json") {}
  ~NetworkMemoryTest() override { fs::remove_all(dir_); }

  const fs::path dir_;
  const fs::path file_;
};

// A network where the QUIC path failed: sessions there stay on TCP for a day, except one
// attempt once six hours have passed since the last, and one that comes up on UDP ends it.
TEST_F(NetworkMemoryTest, SkipsQuicForADayWhereItFailedTryingAgainNowAndThen) {
  NetworkMemory memory(file_);
  const std::string net = "wifi-1";
  EXPECT_EQ(memory.ChooseTransport(net, "auto", kStart), "auto") << "nothing known yet";
  memory.NoteQuicFailed(net, kStart + 30);

  struct Step {
    std::int64_t at;   // since kStart
    const char* want;  // for "auto"
  } steps[] = {
      {60, "tcp"},
      {5 * kHour, "tcp"},
      {6 * kHour + 29, "tcp"},   // six hours after the session's start, not after the failure
      {6 * kHour + 31, "auto"},  // one retry six hours after the failed attempt ...
      {6 * kHour + 32, "tcp"},   // ... and back to TCP behind it
      {12 * kHour + 30, "tcp"},
      {12 * kHour + 32, "auto"},  // the next retry, six hours after the last
      {16 * kHour, "tcp"},
      {24 * kHour + 31, "auto"},  // the day is over
      {24 * kHour + 32, "auto"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(memory.ChooseTransport(net, "auto", kStart + s.at), s.want);
  }
  EXPECT_EQ(memory.ChooseTransport("wifi-2", "auto", kStart + 60), "auto") << "another network";
  EXPECT_EQ(memory.ChooseTransport(net, "tcp", kStart + 60), "tcp");
  EXPECT_EQ(memory.ChooseTransport("", "auto", kStart + 60), "auto") << "no network: no memory";

  memory.NoteQuicFailed(net, kStart + 25 * kHour);
  EXPECT_EQ(memory.ChooseTransport(net, "auto", kStart + 25 * kHour + 10), "tcp");
  memory.NoteCarried(net, "gw.test", "UDP", kStart + 25 * kHour + 20);
  EXPECT_EQ(memory.ChooseTransport(net, "auto", kStart + 25 * kHour + 30), "auto")
      << "a session that came up on QUIC ends the skipping";
}

TEST_F(NetworkMemoryTest, KeepsWhatWorkedAcrossStartsInAnOwnerOnlyFileUntilSignOut) {
  {
    NetworkMemory memory(file_);
    memory.NoteCarried("wired-a", "b.example", "TCP", kStart);
    (void)memory.ChooseTransport("wired-a", "auto", kStart);
    memory.NoteQuicFailed("wired-a", kStart + 30);
  }
  NetworkMemory again(file_);
  const auto r = again.Find("wired-a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->host, "b.example");
  EXPECT_EQ(r->transport, "TCP");
  EXPECT_EQ(r->quicFailed, kStart + 30);
  EXPECT_EQ(again.ChooseTransport("wired-a", "auto", kStart + 60), "tcp");
  EXPECT_EQ(again.PreferHost("wired-a", "a.example, b.example,c.example"),
            "b.example,a.example,c.example");
  EXPECT_EQ(again.PreferHost("wired-b", "a.example,b.example"), "a.example,b.example");
  EXPECT_EQ(again.PreferHost("wired-a", "a.example,c.example"), "a.example,c.example");
#ifndef _WIN32
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  const std::string text = ReadWholeFile(file_).value_or("");
  EXPECT_NE(text.find("wired-a"), std::string::npos) << text;

  again.Clear();
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(again.Find("wired-a").has_value());
  EXPECT_FALSE(NetworkMemory(file_).Find("wired-a").has_value());
}

TEST_F(NetworkMemoryTest, HoldsAFixedNumberOfNetworksForgettingTheOneSeenLongestAgo) {
  NetworkMemory memory(file_);
  const std::size_t n = kMaxNetworks + 8;
  for (std::size_t i = 0; i < n; ++i) {
    memory.NoteCarried(fmt::format("wifi-{}", i), "gw.test", "TCP", kStart + static_cast<int>(i));
  }
  NetworkMemory reread(file_);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reread.Find(fmt::format("wifi-{}", i)).has_value(), i >= n - kMaxNetworks);
  }
  EXPECT_LT(fs::file_size(file_), 8192u);
}

TEST_F(NetworkMemoryTest, AFileThatIsNotOursIsNoMemory) {
  const std::string good =
      R"({"networks":[{"network":"wifi-1","host":"gw.test","transport":"TCP","seen":1}]})";
  struct Case {
    const char* name;
    std::string text;
    bool remembered;
  } cases[] = {
      {"ours", good, true},
      {"not JSON", "{\"networks\":[", false},
      {"not a list", R"({"networks":{"network":"wifi-1"}})", false},
      {"a wrong type", R"({"networks":[{"network":"wifi-1","seen":"yesterday"}]})", false},
      {"oversized", good + std::string(70000, ' '), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EnsureDataFolder(file_.parent_path()).has_value());
    ASSERT_TRUE(WritePrivateFile(file_, c.text).has_value());
    EXPECT_EQ(NetworkMemory(file_).Find("wifi-1").has_value(), c.remembered);
  }
}

}  // namespace
}  // namespace hushway::app
