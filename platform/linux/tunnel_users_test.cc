#include "platform/linux/tunnel_users.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

TEST(TunnelUsers, RootOrdinaryAccountsOfTheGroupAndTheUserAtTheComputerAreAdmitted) {
  AdmissionRule rule;
  rule.firstOrdinaryUid = 1000;
  rule.lastOrdinaryUid = 60000;
  rule.tunnelGroup = 4242;
  rule.activeLocal = [](std::uint32_t uid) { return uid == 1003; };
  const struct {
    const char* name;
    PeerCredentials peer;
    std::string want;
  } cases[] = {
      {"root", {0, 0, 1, {}}, "uid 0 admin"},
      {"the group as a supplementary group", {1001, 1001, 1, {27, 4242}}, "uid 1001 ordinary"},
      {"the group as the primary group", {1002, 4242, 1, {}}, "uid 1002 ordinary"},
      {"the active local session", {1003, 1003, 1, {}}, "uid 1003 ordinary"},
      {"neither", {1004, 1004, 1, {27}},
       "uid 1004 is neither a member of the group hushway nor in the active local session"},
      {"the first ordinary uid", {1000, 4242, 1, {}}, "uid 1000 ordinary"},
      {"the last ordinary uid", {60000, 4242, 1, {}}, "uid 60000 ordinary"},
      {"a daemon in the group", {999, 4242, 1, {4242}}, "uid 999 is a system account"},
      {"nobody in the group", {65534, 65534, 1, {4242}}, "uid 65534 is a system account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peer = AdmitTunnelUser(c.peer, rule);
    EXPECT_EQ(peer ? peer->user + (peer->admin ? " admin" : " ordinary") : peer.error().text(),
              c.want);
  }
  // Without the group on this system only the user at the computer is let in.
  rule.tunnelGroup.reset();
  EXPECT_FALSE(AdmitTunnelUser({1001, 1001, 1, {4242}}, rule));
  EXPECT_TRUE(AdmitTunnelUser({1003, 1003, 1, {}}, rule));
}

TEST(TunnelUsers, OrdinaryAccountsAreThoseOfLoginDefs) {
  const fs::path defs = fs::temp_directory_path() / ("hw-login-defs-" + std::to_string(::getpid()));
  std::ofstream(defs) << "# comment\nMAIL_DIR /var/mail\nUID_MIN\t\t  500\nUID_MAX 29999\n"
                         "SYS_UID_MIN 101\n";
  const AdmissionRule rule = SystemAdmissionRule(defs);
  EXPECT_EQ(rule.firstOrdinaryUid, 500u);
  EXPECT_EQ(rule.lastOrdinaryUid, 29999u);
  ASSERT_TRUE(rule.activeLocal);
  EXPECT_FALSE(rule.activeLocal(4000000)) << "no such user has a seat";
  fs::remove(defs);
  const AdmissionRule missing = SystemAdmissionRule(defs);
  EXPECT_EQ(missing.firstOrdinaryUid, 1000u);
  EXPECT_EQ(missing.lastOrdinaryUid, 60000u);
}

}  // namespace
}  // namespace hushway::platform
