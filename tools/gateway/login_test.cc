/*
 * Checks the login helpers on fixed inputs, and the session store against the real clock with
 * short windows. The store tests follow tokens through creation, tunnels, expiry and an exhausted
 * pool.
 */
#include "tools/gateway/login.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hushway::gateway {
namespace {

TEST(GatewayUsers, ParsesTheUsersFile) {
  // Covers a comment, a CRLF ending, a blank line, an error text, extra colons and an empty
  // password.
  auto users = ParseUsers("# accounts\nann:secret\r\n\nold:pw:Your account has expired\n"
                          "colon:a:b:c\nempty:\n");
  ASSERT_TRUE(users.has_value()) << users.error().text();
  ASSERT_EQ(users->size(), 4u);
  EXPECT_EQ(users->at("ann").password, "secret");
  EXPECT_EQ(users->at("ann").error, "");
  EXPECT_EQ(users->at("old").error, "Your account has expired");
  EXPECT_EQ(users->at("colon").password, "a");
  EXPECT_EQ(users->at("colon").error, "b:c");
  EXPECT_EQ(users->at("empty").password, "");

  for (const char* bad : {"no separator\n", ":nameless\n"}) {
    auto r = ParseUsers(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "users line 1: want user:password[:error text]");
  }
}

// Expected knock values computed with `openssl dgst -sha256 -hmac` over the step number.
TEST(GatewayKnock, AcceptsTheCurrentAndThePreviousStep) {
  const std::string key = "0123456789abcdefABCDEFGHIJKLMNOP";
  // Step 56666666 runs from 1699999980 to 1700000009 at 30 seconds a step. The cases below lie in
  // that step, one and two steps after it, and one second before it.
  const std::string step56666666 = "fb722a29c7a904c4";
  const struct {
    std::int64_t now;
    std::string knock;
    bool accepted;
  } cases[] = {
      {1700000000, step56666666, true},   // current step
      {1700000015, step56666666, true},   // previous step
      {1700000045, step56666666, false},  // two steps old
      {1699999979, step56666666, false},  // not yet
      {1700000000, "FB722A29C7A904C4", false},
      {1700000000, "fb722a29c7a904c", false},
      {1700000000, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(KnockAccepted(c.knock, key, 30, c.now), c.accepted) << c.knock;
  }
  EXPECT_FALSE(KnockAccepted(step56666666, "another key", 30, 1700000000));
}

TEST(GatewayLogin, ReadsTheAuthReply) {
  // "&amp;amp;" must come out as "&amp;": decoding twice would leave a bare "&".
  auto c = ParseAuthReply("<auth><username>a&lt;b</username><password>&amp;amp;&quot;&apos;"
                          "</password></auth>");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->user, "a<b");
  EXPECT_EQ(c->password, "&amp;\"'");
  EXPECT_FALSE(ParseAuthReply("<auth><username>a</username></auth>").has_value());
  EXPECT_NE(AuthErrorDocument("a<b").find("<error id=\"88\" param1=\"\" param2=\"\">a&lt;b</error>"),
            std::string::npos);
}

TEST(GatewaySessions, TokensLiveOnForTheResumeWindow) {
  // The 120 ms sleeps below outlast this 80 ms window.
  SessionStore store(AddressPool(*core::IPNet::Parse("10.8.0.0/29")), std::chrono::milliseconds(80));
  const std::string a = store.Create("ann");
  const std::string b = store.Create("bob");
  EXPECT_NE(a, b);
  EXPECT_FALSE(store.Valid("made-up"));
  // An unknown token gets no tunnel and takes no address, which the addresses expected below
  // confirm.
  EXPECT_FALSE(store.BeginTunnel("made-up").has_value());

  auto addrA = store.BeginTunnel(a);
  auto addrB = store.BeginTunnel(b);
  ASSERT_TRUE(addrA && addrB);
  EXPECT_EQ(addrA->ToString(), "10.8.0.2");
  EXPECT_EQ(addrB->ToString(), "10.8.0.3");

  // A running tunnel keeps its token alive past the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_TRUE(store.Valid(a));
  store.EndTunnel(a);
  // Ending the tunnel restarts the window, although more than 80 ms have passed since login.
  EXPECT_TRUE(store.Valid(a));
  EXPECT_EQ(store.BeginTunnel(a)->ToString(), "10.8.0.2");  // resumption keeps the address
  store.EndTunnel(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(store.Valid(a));
  // Bob's tunnel was not ended, so his token outlives both sleeps.
  EXPECT_TRUE(store.Valid(b));
}

TEST(GatewaySessions, PoolRunsOut) {
  // A /29 has 8 addresses: network, gateway, five clients, broadcast.
  SessionStore store(AddressPool(*core::IPNet::Parse("10.8.0.0/29")), std::chrono::minutes(1));
  for (int i = 0; i < 5; ++i) {
    auto addr = store.BeginTunnel(store.Create("u"));
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->ToString(), fmt::format("10.8.0.{}", 2 + i));
  }
  // A sixth token can still be created; it is the tunnel that finds no address.
  EXPECT_FALSE(store.BeginTunnel(store.Create("u")).has_value());
}

}  // namespace
}  // namespace hushway::gateway
