#include "app/connect.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "core/path_text.h"

namespace hushway::app {
namespace {

TEST(ConnectArgs, Parses) {
  const std::vector<std::string> args = {
      "gw.example:8443", "--user", "ann", "--password-stdin", "--proto", "tcp",
      "--no-reconnect", "--reconnect-budget", "90", "--kill-switch", "--dns",
      "192.0.2.1,2001:db8::1", "--block-ads", "--no-lan", "--session-token-file", "/tmp/t"};
  auto o = ParseConnectArgs(args);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->server, "gw.example:8443");
  EXPECT_EQ(o->user, "ann");
  EXPECT_TRUE(o->passwordStdin);
  EXPECT_EQ(o->proto, "tcp");
  EXPECT_FALSE(o->reconnect);
  EXPECT_EQ(o->reconnectBudget, std::chrono::seconds(90));
  EXPECT_TRUE(o->killSwitch);
  ASSERT_EQ(o->dns.size(), 2u);
  EXPECT_EQ(o->dns[1].ToString(), "2001:db8::1");
  EXPECT_TRUE(o->blockAds);
  EXPECT_FALSE(o->allowLAN);
  EXPECT_EQ(o->tokenFile, "/tmp/t");
}

TEST(ConnectArgs, RefusesWithTheOptionNamed) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "needs a SERVER"},
      {{"gw", "--proto", "quic"}, "--proto"},
      {{"gw", "--dns", "192.0.2.1,nonsense"}, "\"nonsense\""},
      {{"gw", "--reconnect-budget", "-3"}, "--reconnect-budget"},
      {{"gw", "--user"}, "--user needs a value"},
      {{"gw", "--password", "hunter2"}, "not taken on the command line"},
      {{"gw", "--frobnicate"}, "unknown option --frobnicate"},
      {{"gw", "other"}, "unexpected word"},
  };
  for (const auto& c : cases) {
    auto o = ParseConnectArgs(c.args);
    ASSERT_FALSE(o.has_value());
    EXPECT_NE(o.error().text().find(c.says), std::string::npos) << o.error().text();
    // A password given by mistake is never repeated back.
    EXPECT_EQ(o.error().text().find("hunter2"), std::string::npos);
  }
}

TEST(ConnectCommand, RefusesWithoutPrivilegesBeforeAnythingElse) {
  SessionPlatform p;
  p.parts.newDevice = [](const std::string&, std::int64_t) {
    return core::Result<std::unique_ptr<engine::Device>>(core::Fail("unused"));
  };
  p.parts.newRouter = [] { return std::unique_ptr<engine::Router>(); };
  p.checkPrivileges = [] { return core::Status(core::Fail("needs root to create the adapter")); };
  SetSessionPlatform(std::move(p));
  std::istringstream in("pw\n");
  std::ostringstream out, err;
  EXPECT_EQ(RunConnect(std::vector<std::string>{"gw", "--password-stdin"}, in, out, err),
            kExitFailed);
  EXPECT_NE(err.str().find("needs root"), std::string::npos);
  EXPECT_EQ(out.str(), "");
  SetSessionPlatform({});
}

// The token file's first line, read from a path of any letters (a UTF-8 text, opened through
// the wide-character call on Windows).
TEST(ConnectCommand, ReadsTheSessionTokenFilesFirstLine) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      core::PathFromUtf8("hushway-token-" + std::to_string(std::random_device{}()) +
                         "/Zo\xc3\xab \xc5\x81ukasz");
  std::filesystem::create_directories(dir);
  const std::string past = "this build has no tunnel adapter";  // the token was read
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no such file
    std::string says;
  } cases[] = {
      {"no such file", std::nullopt, "cannot read the session token file"},
      {"an empty file", "", "cannot read the session token file"},
      {"an empty first line", "\r\nlater\n", "the session token file is empty"},
      {"a token", "tok-123  \r\n", past},
      {"a token without a line break", "tok-123", past},
  };
  SetSessionPlatform({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir / "token";
    std::filesystem::remove(file);
    if (c.content) {
      std::FILE* f = core::OpenPath(file, "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(c.content->data(), 1, c.content->size(), f);
      std::fclose(f);
    }
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(RunConnect(std::vector<std::string>{"gw", "--session-token-file", core::Utf8(file)},
                         in, out, err),
              kExitFailed);
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir.parent_path(), ec);
}

// Without a way to be stopped (no descriptor for the signal pipe) no session may start: a stop
// could not take it down cleanly.
TEST(ConnectCommand, RefusesToStartASessionThatCouldNotBeStopped) {
  int prepared = 0;
  SessionPlatform p;
  p.parts.newDevice = [](const std::string&, std::int64_t) {
    return core::Result<std::unique_ptr<engine::Device>>(core::Fail("unused"));
  };
  p.parts.newRouter = [] { return std::unique_ptr<engine::Router>(); };
  p.prepare = [&] { ++prepared; };
  p.watchStopRequests = [](std::function<void()>) {
    return core::Result<std::unique_ptr<StopRequests>>(
        core::Fail("make a pipe for the signals: Too many open files"));
  };
  SetSessionPlatform(std::move(p));
  std::istringstream in("pw\n");
  std::ostringstream out, err;
  EXPECT_EQ(RunConnect(std::vector<std::string>{"gw", "--password-stdin"}, in, out, err),
            kExitFailed);
  EXPECT_EQ(err.str(),
            "hushway connect: cannot watch for stop requests (make a pipe for the signals: Too "
            "many open files); a session started now could not be stopped cleanly\n");
  EXPECT_EQ(prepared, 0) << "the system was readied for a session that must not start";
  EXPECT_EQ(out.str(), "");
  SetSessionPlatform({});
}

// No service answers: what an ended session of this machine left is removed, and named.
TEST(DisconnectCommand, WithoutAServiceRemovesWhatAnEndedSessionLeft) {
  struct Case {
    const char* name;
    bool privileged;
    std::vector<std::string> left;
    int exit;
    std::string says;
    int cleanups;
  };
  const Case cases[] = {
      {"leftovers",
       true,
       {"the kill switch of process 42", "the route 198.18.0.1/32 via 192.168.77.1 dev 2"},
       kExitOk,
       "hushway disconnect: no Hushway service answers; removed what an ended session left:\n"
       "  the kill switch of process 42\n"
       "  the route 198.18.0.1/32 via 192.168.77.1 dev 2\n",
       1},
      {"nothing left", true, {}, kExitNoService, "hushway disconnect: no Hushway service answers\n",
       1},
      {"without the rights to look", false, {"unused"}, kExitNoService,
       "hushway disconnect: no Hushway service answers\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int cleanups = 0;
    SessionPlatform p;
    p.checkPrivileges = [&] {
      return c.privileged ? core::Status{} : core::Status(core::Fail("needs root"));
    };
    p.cleanUpAfterEndedSession = [&] {
      ++cleanups;
      return c.left;
    };
    SetSessionPlatform(std::move(p));
    std::ostringstream err;
    EXPECT_EQ(RunDisconnect(err), c.exit);
    EXPECT_EQ(err.str(), c.says);
    EXPECT_EQ(cleanups, c.cleanups);
  }
  SetSessionPlatform({});
}

}  // namespace
}  // namespace hushway::app
