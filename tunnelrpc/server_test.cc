// The control server over in-memory streams, driven by a peer that writes and reads raw
// lines, against a recording engine.
#include "tunnelrpc/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "engine/auth.h"
#include "tests/support/control_service.h"
#include "tests/support/line_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/pipe_listener.h"

namespace hushway::tunnelrpc {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;
using testing::PipeListener;

using Harness = testing::ControlService<PipeListener>;

// The client end of one connection, speaking raw lines.
class Peer : public testing::LinePeer {
 public:
  using LinePeer::LinePeer;

  // The next line, which must be an event; its snapshot.
  engine::Snapshot NextEvent() {
    // EXPECT is used rather than ASSERT because an ASSERT returns nothing and cannot stand in a
    // function with a result. A missing or undecodable line is therefore recorded as a failure and
    // an empty snapshot is returned, so the caller's own comparison goes on and may fail as well.
    auto line = Next();
    EXPECT_TRUE(line) << line.error().text();
    if (!line) return {};
    auto r = DecodeResponse(*line);
    EXPECT_TRUE(r && r->Event) << *line;
    return r && r->Event ? *r->Event : engine::Snapshot{};
  }
};

// The other fields keep their defaults, so two calls with equal arguments compare equal, and rx
// can serve as a serial number that tells one published event from the next.
engine::Snapshot WithState(const char* state, std::uint64_t rx = 0) {
  engine::Snapshot s;
  s.State = state;
  s.RxBytes = rx;
  return s;
}

// Each row gets its own server and engine, sends one request and compares the whole reply line, so
// the order of keys and the spacing of the encoding are fixed here too. The engine's recorded
// calls are then compared in full, which also catches a call too many.
TEST(Server, EveryMethodOfTheTableReachesTheEngineAndAnswers) {
  engine::Snapshot connected = WithState(engine::kConnected, 4096);
  connected.Endpoint = "gw1.example:443";
  // Built with the engine's own encoder, so the snapshot row checks how the reply wraps the state
  // and not the names of its fields.
  const std::string snapshot_json = core::json::Dump(engine::ToJson(connected));
  const std::string kSwitchError = "resolve gw4.example: no such host";
  // Real keys, because the server checks that both are base64 P-256 public keys before it accepts
  // a pair.
  const std::string pub = engine::genP256SPKI(), dh = engine::genP256SPKI();
  // How the engine is prepared before the request. Every row but those with kIdle starts with a
  // session up; kIdle leaves the engine in its initial state, which the successful connects need,
  // since a Connect during a session is answered with "already connected".
  enum Setup { kPlain, kRetryFalse, kSwitchFails, kIdle };
  struct Case {
    Case(const char* n, std::string req, std::string rep, std::vector<std::string> c,
         Setup s = kPlain)
        : name(n), request(std::move(req)), reply(std::move(rep)), calls(std::move(c)), setup(s) {}
    const char* name;
    std::string request;
    std::string reply;
    std::vector<std::string> calls;
    Setup setup;
  };
  // An empty list of calls means the engine must record none, either because the request was
  // refused or because nothing is recorded for it, as with an identity kept for the next session.
  // Argument text shows the conversion: a BudgetSec of 90 arrives as 90000ms, and "bogus" vanishes
  // from the DNS list while its two neighbours stay. The strings are raw, so \r\n and \" inside
  // them are JSON escapes that the server decodes.
  const Case cases[] = {
      {"connect",
       R"({"id":7,"m":"Connect","a":{"Server":"gw1.example","User":"alice","Pass":"pw","Tier":"plus","Proto":"quic"}})",
       R"({"id":7})",
       {"Connect(gw1.example,alice,pw,plus,quic)"},
       kIdle},
      {"connect keys in any case, unknown keys ignored",
       R"({"ID":7,"M":"Connect","A":{"server":"gw2","USER":"bob","pAsS":"x","Extra":1}})",
       R"({"id":7})",
       {"Connect(gw2,bob,x,,)"},
       kIdle},
      {"connect while a session is up",
       R"({"id":7,"m":"Connect","a":{"Server":"gw1.example"}})",
       R"({"id":7,"e":"already connected"})",
       {}},
      {"disconnect", R"({"id":7,"m":"Disconnect"})", R"({"id":7})", {"Disconnect"}},
      {"renew ignores an argument", R"({"id":7,"m":"Renew","a":[1]})", R"({"id":7})", {"Renew"}},
      {"renew with",
       R"({"id":7,"m":"RenewWith","a":{"User":"alice","Pass":"pw","Tier":"max"}})",
       R"({"id":7})",
       {"RenewWith(alice,pw,max)"}},
      {"retry true",
       R"({"id":7,"m":"Retry","a":{"User":"alice","Pass":"pw","Tier":"unused"}})",
       R"({"id":7,"r":true})",
       {"Retry(alice,pw)"}},
      {"retry false",
       R"({"id":7,"m":"Retry","a":{"User":"alice","Pass":"pw"}})",
       R"({"id":7,"r":false})",
       {"Retry(alice,pw)"},
       kRetryFalse},
      {"switch server",
       R"({"id":7,"m":"SwitchServer","a":"gw3.example"})",
       R"({"id":7})",
       {"SwitchServer(gw3.example)"}},
      {"switch server failing",
       R"({"id":7,"m":"SwitchServer","a":"gw4.example"})",
       R"({"id":7,"e":"resolve gw4.example: no such host"})",
       {"SwitchServer(gw4.example)"},
       kSwitchFails},
      {"set tier", R"({"id":7,"m":"SetTier","a":"plus"})", R"({"id":7})", {"SetTier(plus)"}},
      {"set policy",
       R"({"id":7,"m":"SetPolicy","a":{"Reconnect":true,"BudgetSec":90,"KillSwitch":true}})",
       R"({"id":7})",
       {"SetPolicy(true,90000ms,true)"}},
      {"set dns drops what does not parse",
       R"({"id":7,"m":"SetDNS","a":["1.1.1.1","bogus","2606:4700::1111"]})",
       R"({"id":7})",
       {"SetDNS(1.1.1.1,2606:4700::1111)"}},
      {"set dns empty", R"({"id":7,"m":"SetDNS","a":[]})", R"({"id":7})", {"SetDNS()"}},
      {"allow lan", R"({"id":7,"m":"SetAllowLAN","a":true})", R"({"id":7})", {"SetAllowLAN(true)"}},
      {"block ads",
       R"({"id":7,"m":"SetBlockAds","a":false})",
       R"({"id":7})",
       {"SetBlockAds(false)"}},
      {"debug", R"({"id":7,"m":"SetDebug","a":true})", R"({"id":7})", {"SetDebug(true)"}},
      {"identity kept for the next session",
       R"({"id":7,"m":"SetIdentity","a":{"Pub":")" + pub + R"(","DH":")" + dh + R"("}})",
       R"({"id":7})",
       {}},
      {"identity that is not a key",
       R"({"id":7,"m":"SetIdentity","a":{"Pub":"P1","DH":"D1"}})",
       R"({"id":7,"e":"SetIdentity: the keys are not base64 P-256 public keys"})",
       {}},
      {"identity with a line break",
       R"({"id":7,"m":"SetIdentity","a":{"Pub":")" + pub + R"(\r\nX-Injected: 1","DH":")" + dh +
           R"("}})",
       R"({"id":7,"e":"SetIdentity: the keys are not base64 P-256 public keys"})",
       {}},
      {"identity with an empty key",
       R"({"id":7,"m":"SetIdentity","a":{"Pub":"P1","DH":""}})",
       R"({"id":7})",
       {}},
      {"snapshot", R"({"id":7,"m":"Snapshot"})", R"({"id":7,"r":)" + snapshot_json + "}", {}},
      {"unknown method",
       R"({"id":7,"m":"connect"})",
       R"({"id":7,"e":"unknown method \"connect\""})",
       {}},
      {"unknown method quoted",
       R"({"id":7,"m":"we\"ird\n"})",
       R"({"id":7,"e":"unknown method \"we\\\"ird\\n\""})",
       {}},
      {"missing argument",
       R"({"id":7,"m":"SetTier"})",
       R"({"id":7,"e":"json: missing argument"})",
       {}},
      {"wrong argument type",
       R"({"id":7,"m":"SetAllowLAN","a":"yes"})",
       R"({"id":7,"e":"json: argument is string, want boolean"})",
       {}},
      {"record that is not an object",
       R"({"id":7,"m":"Connect","a":5})",
       R"({"id":7,"e":"json: argument is number, want object"})",
       {}},
      {"field of the wrong type",
       R"({"id":7,"m":"SetPolicy","a":{"BudgetSec":"90"}})",
       R"({"id":7,"e":"json: value of \"BudgetSec\" is string, want integer"})",
       {}},
      {"fractional budget",
       R"({"id":7,"m":"SetPolicy","a":{"BudgetSec":90.9}})",
       R"({"id":7,"e":"json: value of \"BudgetSec\" is number, want integer"})",
       {}},
      {"dns entry not a string",
       R"({"id":7,"m":"SetDNS","a":["1.1.1.1",2]})",
       R"({"id":7,"e":"json: argument is number, want string in the array"})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is set in the setup callback so that it is in place before the client attaches and
    // shows in its first event.
    Harness h(std::make_unique<PipeListener>(), [&](Server&, FakeControl& e) {
      if (c.setup != kIdle) e.SetState(connected);
      e.SetRetryAnswer(c.setup != kRetryFalse);
      if (c.setup == kSwitchFails) e.SetSwitchError(kSwitchError);
    });
    Peer p(h.listener->Dial());
    // The opening event has to be read first, or the next read would return it in place of the
    // reply.
    EXPECT_EQ(p.NextEvent(), c.setup == kIdle ? engine::Snapshot{} : connected);
    p.Send(c.request);
    // When no line arrives, the fallback text makes the mismatch readable instead of touching an
    // empty result.
    EXPECT_EQ(p.Next().value_or("no reply"), c.reply);
    if (c.setup == kIdle) {
      // A connect puts the user's settings (a fresh engine's, here) in place first.
      const std::vector<std::string> settings = {"SetPolicy(false,0ms,false)", "SetDNS()",
                                                 "SetAllowLAN(true)", "SetBlockAds(false)",
                                                 "SetTier()"};
      // For a connect row this waits for 2 + 5 + 1 = 8 calls. The reply is no sign that they were
      // made, since it is sent without waiting for the attempt.
      h.engine.AwaitCalls(2 + settings.size() + c.calls.size());  // Connect runs on a task
      std::vector<std::string> calls = h.engine.Calls();
      // Guards the indexing and the erasing below, which need at least seven entries.
      ASSERT_GE(calls.size(), settings.size() + 2);
      EXPECT_TRUE(calls[0].starts_with("SetIdentity(")) << calls[0];
      EXPECT_EQ(calls[1], "SetDebug(false)");
      // Each checked part is cut off the front, so what is left at the end must be exactly the
      // row's own call, made after all settings.
      calls.erase(calls.begin(), calls.begin() + 2);
      EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + settings.size()), settings);
      calls.erase(calls.begin(), calls.begin() + settings.size());
      EXPECT_EQ(calls, c.calls);
      continue;
    }
    h.engine.AwaitCalls(c.calls.size());
    EXPECT_EQ(h.engine.Calls(), c.calls);
  }
}

// None of the bad lines may draw a reply or end the connection. Requests are answered in order, so
// a reply to one of them would arrive ahead of the one for id 1, and a bad line that was carried
// out would add a second Renew to the calls.
TEST(Server, IgnoresLinesThatAreNotRequestsAndRequestsWithoutAnId) {
  Harness h(std::make_unique<PipeListener>());
  Peer p(h.listener->Dial());
  p.NextEvent();
  for (const char* line :
       {"garbage", "[1,2]", R"({"id":0,"m":"Renew"})", R"({"m":"Renew"})",
        R"({"id":-1,"m":"Renew"})", R"({"id":"1","m":"Renew"})", R"({"id":1,"m":5})", ""}) {
    p.Send(line);
  }
  p.Send(R"({"id":1,"m":"Renew"})");
  EXPECT_EQ(p.Next().value_or("no reply"), R"({"id":1})");
  EXPECT_EQ(h.engine.Calls(), std::vector<std::string>{"Renew"});
}

TEST(Server, FirstLineOfEveryConnectionIsAnEventWithTheEngineState) {
  Harness h(std::make_unique<PipeListener>(),
            [](Server&, FakeControl& e) { e.SetState(WithState(engine::kReconnecting, 9)); });
  for (int i = 0; i < 3; ++i) {
    Peer p(h.listener->Dial());
    auto line = p.Next();
    ASSERT_TRUE(line);
    auto r = DecodeResponse(*line);
    ASSERT_TRUE(r && r->Event) << *line;
    // Id 0 marks a line as an event, which is why a request must carry a positive id.
    EXPECT_EQ(r->ID, 0u);
    EXPECT_EQ(*r->Event, WithState(engine::kReconnecting, 9));
  }
}

TEST(Server, ConnectIsAnsweredBeforeTheAttemptEndsAndDisconnectOnlyAfterItReturns) {
  // Both calls now block inside the engine until Release, which makes the order of replies
  // observable.
  Harness h(std::make_unique<PipeListener>(), [](Server&, FakeControl& e) {
    e.HoldConnect();
    e.HoldDisconnect();
  });
  Peer p(h.listener->Dial()), other(h.listener->Dial());
  p.NextEvent();
  other.NextEvent();
  p.Send(R"({"id":1,"m":"Connect","a":{"Server":"gw"}})");
  EXPECT_EQ(p.Next().value_or("no reply"), R"({"id":1})");  // while Connect is still held
  p.Send(R"({"id":2,"m":"Disconnect"})");
  p.Send(R"({"id":3,"m":"Snapshot"})");
  // Nine is the 2 + 5 calls that put identity, debug and settings in place, plus Connect and
  // Disconnect. Disconnect getting in while Connect is held shows that a pending attempt does not
  // block it.
  ASSERT_TRUE(h.engine.AwaitCalls(9));  // the settings, then Connect and Disconnect in either order
  const std::vector<std::string> calls = h.engine.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Disconnect"), calls.end());
  // Another client is answered while Disconnect is still held; this one's requests are
  // answered in order, so its Snapshot waits behind its Disconnect.
  other.Send(R"({"id":9,"m":"Snapshot"})");
  auto snapshot_reply = other.Next();
  ASSERT_TRUE(snapshot_reply);
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the line and leaves the other fields open.
  EXPECT_EQ(snapshot_reply->rfind(R"({"id":9,"r":{"state":"disconnected")", 0), 0u)
      << *snapshot_reply;
  // Neither the reply to Disconnect nor the one to Snapshot may come yet. The wait is short
  // because the passing case uses all of it.
  auto early = p.Next(100ms);
  ASSERT_FALSE(early) << "answered before the engine returned: " << *early;
  h.engine.Release();
  EXPECT_EQ(p.Next().value_or("no reply"), R"({"id":2})");
  EXPECT_EQ(p.Next().value_or("no reply").rfind(R"({"id":3,"r":)", 0), 0u);
}

// A client that sends requests faster than it reads the answers gets one request into the
// engine at a time and holds up nobody else.
TEST(Server, AFloodOfRequestsOnOneConnectionRunsOneAtATime) {
  Harness h(std::make_unique<PipeListener>(),
            [](Server&, FakeControl& e) { e.HoldDisconnect(); });
  // The flood is at most 2000 lines of 29 bytes, 58,000 in all, so it fits in a stream of 1 << 20
  // bytes and the single write can finish although the engine is holding the first request.
  Peer flood(h.listener->Dial(1 << 20)), other(h.listener->Dial());
  flood.NextEvent();
  other.NextEvent();
  std::string lines;
  // The doubled braces are the formatter's escape for single ones.
  for (int i = 1; i <= 2000; ++i) lines += fmt::format(R"({{"id":{},"m":"Disconnect"}})", i) + "\n";
  ASSERT_TRUE(net::WriteString(flood.conn(), lines));
  ASSERT_TRUE(h.engine.AwaitCalls(1));
  // This round trip shows that the other client is not held up, and gives the server time to start
  // a second Disconnect if it were going to.
  other.Send(R"({"id":5,"m":"Renew"})");
  EXPECT_EQ(other.Next().value_or("no reply"), R"({"id":5})");
  const std::vector<std::string> calls = h.engine.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Disconnect"), 1) << calls.size() << " calls";
  h.engine.Release();
  EXPECT_EQ(flood.Next().value_or("no reply"), R"({"id":1})");
}

TEST(Server, EventsReachEveryAttachedConnectionAsTheSameLine) {
  Harness h(std::make_unique<PipeListener>());
  Peer a(h.listener->Dial()), b(h.listener->Dial());
  a.NextEvent();
  b.NextEvent();
  h.engine.Publish(WithState(engine::kConnecting));
  auto la = a.Next(), lb = b.Next();
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(*la, *lb);
  EXPECT_EQ(*la, R"({"id":0,"ev":)" +
                     core::json::Dump(engine::ToJson(WithState(engine::kConnecting))) + "}");
}

TEST(Server, StalledClientMissesEventsBeyondItsQueueWhileOthersGetEveryOne) {
  Harness h(std::make_unique<PipeListener>());
  Peer stalled(h.listener->Dial(16));  // less than one line fits in the stream
  Peer reader(h.listener->Dial());
  stalled.NextEvent();
  reader.NextEvent();
  // Waiting for the reader's copy before publishing the next event keeps the reader's queue from
  // filling, so only the stalled client can lose any. The whole loop must take less than
  // WriteTimeout, or the server would cut that client off.
  for (std::uint64_t i = 1; i <= 200; ++i) {
    h.engine.Publish(WithState(engine::kConnected, i));
    ASSERT_EQ(reader.NextEvent().RxBytes, i);
  }
  // The stalled client now reads what was kept for it: the event its writer was blocked on
  // and a full queue behind it; the rest was dropped for it alone.
  std::vector<std::uint64_t> got;
  // The connection stays open, so the loop ends by silence: 500 ms without a line.
  while (auto line = stalled.Next(500ms)) {
    auto r = DecodeResponse(*line);
    ASSERT_TRUE(r && r->Event);
    got.push_back(r->Event->RxBytes);
  }
  // Of the 200 events at most 64 wait in the queue and one is in the writer's hands, so at least
  // 135 were dropped.
  EXPECT_GE(got.size(), kQueueSize);
  EXPECT_LE(got.size(), kQueueSize + 1);
  // Drops may leave gaps but must not change the order.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Still attached: it gets new events once it reads again.
  h.engine.Publish(WithState(engine::kConnected, 999));
  EXPECT_EQ(stalled.NextEvent().RxBytes, 999u);
}

TEST(Server, WriteBlockedPastTheTimeoutCutsOnlyThatClient) {
  Harness h(std::make_unique<PipeListener>(),
            [](Server& s, FakeControl&) { s.WriteTimeout = 200ms; });
  // One event is longer than 16 bytes, so a single publish is enough to block this client's
  // writer.
  Peer stalled(h.listener->Dial(16));
  Peer reader(h.listener->Dial());
  stalled.NextEvent();
  reader.NextEvent();
  while (h.server.Attached() < 2) std::this_thread::yield();
  h.engine.Publish(WithState(engine::kConnected, 1));
  EXPECT_EQ(reader.NextEvent().RxBytes, 1u);
  // Polls for up to 1000 × 10 ms = 10 s and stops as soon as the count changes, so a slow machine
  // does not fail the test.
  for (int i = 0; i < 1000 && h.server.Attached() == 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.server.Attached(), 1u);
  // What had been written before the cut, then the end of the stream.
  auto rest = stalled.Next();
  ASSERT_FALSE(rest);
  // A read that times out is an error too; the kind proves that the stream was really closed.
  EXPECT_TRUE(rest.error().Is(core::ErrorKind::kEndOfStream)) << rest.error().text();
  reader.Send(R"({"id":5,"m":"Renew"})");
  EXPECT_EQ(reader.Next().value_or("no reply"), R"({"id":5})");
}

TEST(Server, RefusedConnectionIsClosedBeforeAnyLineAndLogged) {
  testing::LogCapture log;
  // Declared before the harness, as the log is, so that both outlive the server that uses them. A
  // plain int is enough: the second client dials only after the first has seen its stream end, so
  // the two Authorize calls do not overlap.
  int seen = 0;
  Harness h(std::make_unique<PipeListener>(), [&](Server& s, FakeControl&) {
    s.Authorize = [&seen](net::Conn&) -> core::Result<tunnelrpc::Peer> {
      if (seen++ == 0) return core::Fail("client pid: 4242 is not the installed copy");
      // Qualified because the test's own Peer hides the server's type of that name.
      return tunnelrpc::Peer{"uid 1000", false};
    };
  });
  Peer refused(h.listener->Dial());
  auto nothing = refused.Next();
  ASSERT_FALSE(nothing) << "a refused client received: " << *nothing;
  EXPECT_TRUE(nothing.error().Is(core::ErrorKind::kEndOfStream)) << nothing.error().text();
  EXPECT_TRUE(
      log.Contains("tunnelrpc: refused connection: client pid: 4242 is not the installed copy"))
      << log.Text();
  Peer accepted(h.listener->Dial());
  accepted.NextEvent();
  EXPECT_EQ(h.server.Attached(), 1u);
}

// Out of descriptors for a moment: accepting fails, and the server tries again after a pause
// instead of ending its service.
class FailingListener final : public net::Listener {
 public:
  // The first `failures` calls to Accept fail, and later ones go to the inner listener.
  explicit FailingListener(int failures) : failures_(failures) {}
  core::Result<std::unique_ptr<net::Conn>> Accept() override {
    // fetch_sub returns the value before the subtraction: starting from 8, calls one to eight see
    // 8 down to 1 and fail, and the ninth sees 0 and passes.
    if (failures_.fetch_sub(1) > 0) {
      return core::Fail(core::Error::Wrap("accept unix /run/hushway/control.sock: ",
                                          core::Error("too many open files")));
    }
    return inner.Accept();
  }
  // Closing must reach the inner listener, since that is where Accept waits once the failures are
  // used up.
  void Close() override { inner.Close(); }
  PipeListener inner;

 private:
  std::atomic<int> failures_;
};

TEST(Server, AcceptingThatFailsIsTriedAgainAfterAPause) {
  testing::LogCapture log;
  // Pauses of 10, 20, ... 640 ms, then the longest, 1 s.
  testing::ControlService<FailingListener> h(std::make_unique<FailingListener>(8));
  // Dialled while accepting still fails. The eight pauses add up to 10 + 20 + ... + 640 + 1000 =
  // 2270 ms, so the first event cannot come sooner and the wait for it has to be longer than that.
  Peer p(h.listener->inner.Dial());
  p.NextEvent();
  p.Send(R"({"id":1,"m":"Renew"})");
  EXPECT_EQ(p.Next().value_or("no reply"), R"({"id":1})");
  EXPECT_TRUE(log.Contains("tunnelrpc: accept: accept unix /run/hushway/control.sock: too many "
                           "open files (trying again in 10 ms)"))
      << log.Text();
  // The eighth pause would double to 1280 ms, so this line shows the cap at work.
  EXPECT_TRUE(log.Contains("(trying again in 1000 ms)")) << log.Text();
}

TEST(Server, ServeReturnsTheAcceptErrorOnceTheListenerIsClosed) {
  Harness h(std::make_unique<PipeListener>());
  const auto& err = h.StopServing();
  ASSERT_TRUE(err);
  // The kind matters: a closed listener ends Serve, while other failures to accept are tried
  // again.
  EXPECT_TRUE(err->Is(core::ErrorKind::kClosed)) << err->text();
}

}  // namespace
}  // namespace hushway::tunnelrpc
