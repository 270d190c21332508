// The session belongs to the user who started it: the control server with several users on
// in-memory connections, each told apart by what Authorize says, against a recording engine.
#include "tunnelrpc/ownership.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "engine/auth.h"
#include "tests/support/control_service.h"
#include "tests/support/line_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/pipe_listener.h"
#include "tunnelrpc/server.h"

namespace hushway::tunnelrpc {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;
using testing::PipeListener;
using Lines = std::vector<std::string>;

const Peer kAnn{"uid 1001", false};
const Peer kBob{"uid 1002", false};
const Peer kRoot{"uid 0", true};

const std::string kInUse(kInUseByAnotherUser);

engine::Snapshot Connected() {
  engine::Snapshot s;
  s.State = engine::kConnected;
  s.Endpoint = "gw.example:443";
  s.AssignedIP = "10.8.0.2";
  s.ServerIP = "198.18.0.1";
  s.Protocol = "TCP";
  s.Tier = "plus";
  s.RxBytes = 4096;
  s.TxBytes = 512;
  s.SessionSecs = 30;
  s.Firewall = "on";
  return s;
}

engine::Snapshot Disconnected() { return engine::Snapshot{}; }

// A reply line: done, or failed with `error`.
std::string Reply(int id, const std::string& error = "") {
  return error.empty() ? fmt::format(R"({{"id":{}}})", id)
                       : fmt::format(R"({{"id":{},"e":"{}"}})", id, error);
}

// The engine's call that puts these keys in place.
std::string Identity(const std::string& pub, const std::string& dh) {
  return fmt::format("SetIdentity({},{})", pub, dh);
}

class Connection : public testing::LinePeer {
 public:
  using LinePeer::LinePeer;

  // Sends one request and returns its reply line; events that come first are skipped.
  std::string Call(const std::string& request) {
    Send(request);
    while (true) {
      auto line = Next();
      if (!line) return "no reply";
      if (line->find(R"("ev":)") == std::string::npos) return *line;
    }
  }
  // A Connect right after another ended: that attempt's task may still be on its way out
  // (its claim not yet let go), so a refusal is asked again, for at most two seconds.
  std::string CallAfterAnAttempt(const std::string& request) {
    std::string reply = Call(request);
    for (int i = 0; i < 200 && reply.find(R"("e":)") != std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      reply = Call(request);
    }
    return reply;
  }
  engine::Snapshot NextEvent() {
    auto line = Next();
    if (!line) return {};
    auto r = DecodeResponse(*line);
    EXPECT_TRUE(r && r->Event) << *line;
    return r && r->Event ? *r->Event : engine::Snapshot{};
  }
};

class SessionOwnership : public ::testing::Test {
 protected:
  // A connection of `who`, nothing read yet.
  std::unique_ptr<Connection> Dial(const Peer& who) {
    {
      std::lock_guard lock(mu_);
      next_.push_back(who);
    }
    return std::make_unique<Connection>(h_.listener->Dial());
  }
  // A connection of `who`, its first event read.
  std::unique_ptr<Connection> Open(const Peer& who, engine::Snapshot* first = nullptr) {
    auto c = Dial(who);
    const engine::Snapshot s = c->NextEvent();
    if (first != nullptr) *first = s;
    return c;
  }
  FakeControl& engine() { return h_.engine; }
  Server& server() { return h_.server; }

  // Every call the engine received since the last look.
  Lines Take(std::size_t atLeast = 0) {
    engine().AwaitCalls(atLeast, 2s);
    Lines calls = engine().Calls();
    engine().ClearCalls();
    return calls;
  }

 private:
  std::mutex mu_;
  std::deque<Peer> next_;  // guarded by mu_: who the next accepted connections belong to
  testing::ControlService<PipeListener> h_{
      std::make_unique<PipeListener>(), [this](Server& s, FakeControl&) {
        s.Authorize = [this](net::Conn&) -> core::Result<Peer> {
          std::lock_guard lock(mu_);
          if (next_.empty()) return core::Fail("nobody expected");
          Peer p = next_.front();
          next_.pop_front();
          return p;
        };
      }};
};

const std::string kAnnPub = engine::genP256SPKI(), kAnnDH = engine::genP256SPKI();
const std::string kBobPub = engine::genP256SPKI(), kBobDH = engine::genP256SPKI();

std::string IdentityRequest(int id, const std::string& pub, const std::string& dh) {
  return fmt::format(R"({{"id":{},"m":"SetIdentity","a":{{"Pub":"{}","DH":"{}"}}}})", id, pub, dh);
}


// Ann's settings, then her connect: what the engine gets, in order.
Lines AnnsClaim() {
  return {Identity(kAnnPub, kAnnDH),
          "SetDebug(false)",
          "SetPolicy(true,60000ms,true)",
          "SetDNS(198.51.100.53)",
          "SetAllowLAN(false)",
          "SetBlockAds(true)",
          "SetTier(plus)",
          "Connect(gw.example,ann,pw-ann,plus,tcp)"};
}

void SetAnnsSettings(Connection& ann) {
  EXPECT_EQ(ann.Call(IdentityRequest(1, kAnnPub, kAnnDH)), R"({"id":1})");
  EXPECT_EQ(ann.Call(R"({"id":2,"m":"SetPolicy","a":{"Reconnect":true,"BudgetSec":60,"KillSwitch":true}})"),
            R"({"id":2})");
  EXPECT_EQ(ann.Call(R"({"id":3,"m":"SetDNS","a":["198.51.100.53"]})"), R"({"id":3})");
  EXPECT_EQ(ann.Call(R"({"id":4,"m":"SetAllowLAN","a":false})"), R"({"id":4})");
  EXPECT_EQ(ann.Call(R"({"id":5,"m":"SetBlockAds","a":true})"), R"({"id":5})");
  EXPECT_EQ(ann.Call(R"({"id":6,"m":"SetTier","a":"plus"})"), R"({"id":6})");
}

const std::string kAnnConnects =
    R"({"id":10,"m":"Connect","a":{"Server":"gw.example","User":"ann","Pass":"pw-ann","Tier":"plus","Proto":"tcp"}})";

// Everything another user can send, and what each answers while Ann's session is up.
const std::pair<std::string, std::string> kBobsRequests[] = {
    {R"({"id":20,"m":"Disconnect"})", Reply(20, kInUse)},
    {R"({"id":21,"m":"Renew"})", Reply(21, kInUse)},
    {R"({"id":22,"m":"RenewWith","a":{"User":"bob","Pass":"pw-bob","Tier":"max"}})",
     Reply(22, kInUse)},
    {R"({"id":23,"m":"Retry","a":{"User":"bob","Pass":"pw-bob"}})", Reply(23, kInUse)},
    {R"({"id":24,"m":"SwitchServer","a":"198.51.100.10"})", Reply(24, kInUse)},
    {R"({"id":25,"m":"Connect","a":{"Server":"198.51.100.10","User":"bob","Pass":"pw-bob"}})",
     Reply(25, kInUse)},
    // Settings are Bob's own: kept for his next session, answered as done.
    {R"({"id":26,"m":"SetPolicy","a":{"Reconnect":false,"BudgetSec":5,"KillSwitch":false}})",
     Reply(26)},
    {R"({"id":27,"m":"SetAllowLAN","a":true})", Reply(27)},
    {R"({"id":28,"m":"SetDNS","a":["203.0.113.66"]})", Reply(28)},
    {R"({"id":29,"m":"SetBlockAds","a":false})", Reply(29)},
    {R"({"id":30,"m":"SetTier","a":"free"})", Reply(30)},
    {R"({"id":31,"m":"SetDebug","a":true})", Reply(31)},
    {IdentityRequest(32, kBobPub, kBobDH), Reply(32)},
};

TEST_F(SessionOwnership, AnotherUserCanNeitherEndNorChangeNorReadTheSession) {
  auto bob = Open(kBob);
  auto ann = Open(kAnn);
  SetAnnsSettings(*ann);
  Take();
  EXPECT_EQ(ann->Call(kAnnConnects), R"({"id":10})");
  EXPECT_EQ(Take(AnnsClaim().size()), AnnsClaim());
  engine().Publish(Connected());
  EXPECT_EQ(ann->NextEvent(), Connected());
  // Bob sees that the tunnel is up, and nothing else of Ann's.
  const engine::Snapshot seen = bob->NextEvent();
  engine::Snapshot strangers;
  strangers.State = engine::kConnected;
  strangers.Reason = std::string(kOtherUserReason);
  strangers.Error = kInUse;
  EXPECT_EQ(seen, strangers);
  EXPECT_EQ(bob->Call(R"({"id":19,"m":"Snapshot"})"),
            R"({"id":19,"r":)" + core::json::Dump(engine::ToJson(strangers)) + "}");
  engine::Snapshot later;
  Open(kBob, &later);
  EXPECT_EQ(later, strangers);

  for (const auto& [request, reply] : kBobsRequests) {
    SCOPED_TRACE(request);
    EXPECT_EQ(bob->Call(request), reply);
  }
  EXPECT_EQ(Take(), Lines{});

  // Ann's own requests reach her session, and so does root's end of it.
  EXPECT_EQ(ann->Call(R"({"id":11,"m":"SetBlockAds","a":false})"), R"({"id":11})");
  EXPECT_EQ(ann->Call(R"({"id":12,"m":"Renew"})"), R"({"id":12})");
  EXPECT_EQ(Take(2), (Lines{"SetBlockAds(false)", "Renew"}));
  auto root = Open(kRoot);
  EXPECT_EQ(root->Call(R"({"id":1,"m":"SwitchServer","a":"gw2.example"})"), R"({"id":1})");
  EXPECT_EQ(root->Call(R"({"id":2,"m":"Disconnect"})"), R"({"id":2})");
  EXPECT_EQ(Take(2), (Lines{"SwitchServer(gw2.example)", "Disconnect"}));
}

TEST_F(SessionOwnership, EachSessionStartsWithItsOwnersSettings) {
  auto ann = Open(kAnn);
  auto bob = Open(kBob);
  SetAnnsSettings(*ann);
  EXPECT_EQ(ann->Call(kAnnConnects), R"({"id":10})");
  // The reply comes before the attempt's task reaches the engine: its Connect is awaited, or
  // it would count for the next attempt.
  ASSERT_TRUE(engine().AwaitCall(AnnsClaim().back()));
  engine().Publish(Connected());
  // Bob's failed connect, with settings of his own made before it.
  for (const auto& [request, reply] : kBobsRequests) bob->Call(request);
  engine().Publish(Disconnected());  // Ann's session ends
  Take();

  EXPECT_EQ(ann->CallAfterAnAttempt(kAnnConnects), R"({"id":10})");
  EXPECT_EQ(Take(AnnsClaim().size()), AnnsClaim());
  engine().Publish(Disconnected());

  // Bob's own session gets his, and from then on Ann is the stranger.
  EXPECT_EQ(bob->CallAfterAnAttempt(R"({"id":40,"m":"Connect","a":{"Server":"gw.example","User":"bob","Pass":"pw-bob"}})"),
            R"({"id":40})");
  const Lines bobs = {Identity(kBobPub, kBobDH), "SetDebug(true)",
                      "SetPolicy(false,5000ms,false)", "SetDNS(203.0.113.66)",
                      "SetAllowLAN(true)", "SetBlockAds(false)",
                      "SetTier(free)", "Connect(gw.example,bob,pw-bob,,)"};
  EXPECT_EQ(Take(bobs.size()), bobs);
  engine().Publish(Connected());
  bool strangers = false;  // after the events of her own sessions
  for (int i = 0; i < 5 && !strangers; ++i) strangers = ann->NextEvent().Reason == kOtherUserReason;
  EXPECT_TRUE(strangers);
  EXPECT_EQ(ann->Call(R"({"id":13,"m":"Disconnect"})"), Reply(13, kInUse));
}

TEST_F(SessionOwnership, AUserWithoutKeysGetsAPairOfTheirOwn) {
  auto ann = Open(kAnn);
  EXPECT_EQ(ann->Call(R"({"id":1,"m":"Connect","a":{"Server":"gw"}})"), R"({"id":1})");
  const Lines first = Take(8);
  ASSERT_FALSE(first.empty());
  engine().Publish(Disconnected());
  EXPECT_EQ(ann->CallAfterAnAttempt(R"({"id":2,"m":"Connect","a":{"Server":"gw"}})"), R"({"id":2})");
  const Lines second = Take(8);
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(first[0].starts_with("SetIdentity(")) << first[0];
  EXPECT_EQ(first[0], second[0]) << "the same user keeps the same pair";
  auto bob = Open(kBob);
  engine().Publish(Disconnected());
  EXPECT_EQ(bob->CallAfterAnAttempt(R"({"id":1,"m":"Connect","a":{"Server":"gw"}})"), R"({"id":1})");
  const Lines bobs = Take(8);
  ASSERT_FALSE(bobs.empty());
  EXPECT_NE(bobs[0], first[0]);
}

TEST_F(SessionOwnership, AClaimIsRefusedWhileAnotherUsersRequestIsInTheEngine) {
  engine().HoldDisconnect();
  auto ann = Open(kAnn);
  auto bob = Open(kBob);
  bob->Send(R"({"id":1,"m":"Disconnect"})");  // nobody's session yet: Bob may end it
  ASSERT_TRUE(engine().AwaitCalls(1));
  EXPECT_EQ(ann->Call(kAnnConnects), Reply(10, kInUse));
  engine().Release();
  EXPECT_EQ(bob->Next().value_or("no reply"), R"({"id":1})");
  EXPECT_EQ(ann->Call(kAnnConnects), R"({"id":10})");
}

TEST_F(SessionOwnership, ASessionUnderWayIsNotClaimedTwice) {
  engine().HoldConnect();
  auto ann = Open(kAnn);
  auto bob = Open(kBob);
  EXPECT_EQ(ann->Call(kAnnConnects), R"({"id":10})");
  ASSERT_TRUE(engine().AwaitCalls(8));
  // The attempt has published nothing yet; it is under way all the same.
  EXPECT_EQ(ann->Call(kAnnConnects), Reply(10, "already connecting"));
  EXPECT_EQ(bob->Call(R"({"id":1,"m":"Connect","a":{"Server":"gw"}})"), Reply(1, kInUse));
  engine().Release();
}

TEST_F(SessionOwnership, AStrangersDisconnectWithNothingToEndIsANoOp) {
  auto ann = Open(kAnn);
  auto bob = Open(kBob);
  EXPECT_EQ(ann->Call(kAnnConnects), R"({"id":10})");
  engine().Publish(Disconnected());
  Take(8);
  EXPECT_EQ(bob->CallAfterAnAttempt(R"({"id":1,"m":"Disconnect"})"), R"({"id":1})");
  EXPECT_EQ(bob->Call(R"({"id":2,"m":"Renew"})"), Reply(2, kInUse));
  EXPECT_EQ(Take(), Lines{});
}

TEST_F(SessionOwnership, ConnectionsAreCappedInAllAndPerUser) {
  testing::LogCapture log;
  server().MaxConnectionsPerUser = 2;
  server().MaxConnections = 4;
  std::vector<std::unique_ptr<Connection>> kept;
  kept.push_back(Open(kAnn));
  kept.push_back(Open(kAnn));
  const auto refused = [&](const Peer& who) {
    auto c = Dial(who);
    auto line = c->Next(2s);
    return !line && line.error().Is(core::ErrorKind::kEndOfStream);
  };
  EXPECT_TRUE(refused(kAnn));
  kept.push_back(Open(kBob));
  kept.push_back(Open(kBob));
  EXPECT_TRUE(refused(kRoot));  // four are open
  EXPECT_TRUE(log.Contains("tunnelrpc: refused connection: uid 1001 has 2 connections open"))
      << log.Text();
  EXPECT_TRUE(log.Contains("tunnelrpc: refused connection: 4 connections are open")) << log.Text();
  // A connection that ends makes room again.
  kept.pop_back();
  for (int i = 0; i < 1000 && server().Attached() > 3; ++i) std::this_thread::sleep_for(1ms);
  auto again = Open(kBob);
  EXPECT_EQ(again->Call(R"({"id":1,"m":"Renew"})"), R"({"id":1})");
}

}  // namespace
}  // namespace hushway::tunnelrpc
