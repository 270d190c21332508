// The control client against the real server over in-memory streams, and against a service
// played by hand where a test needs silence, late replies or a cut connection. Time-outs,
// the attach wait and the reconnection backoff run on a fake clock.
#include "tunnelrpc/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/auth.h"
#include "engine/net/pipe.h"
#include "tests/support/control_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/line_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/pipe_listener.h"

namespace hushway::tunnelrpc {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeControl;
using testing::LinePeer;
using testing::PipeListener;
using Service = testing::ControlService<PipeListener>;
using DialResult = core::Result<std::unique_ptr<net::Conn>>;

// Holds one event without its line end; those who write it append "\n". Tests that must know the
// event has been taken in wait for the state "connected".
const std::string kGreeting =
    R"({"id":0,"ev":{"state":"connected","endpoint":"gw:443","rxBytes":5}})";

// Runs fn on a thread of its own, so that the test thread stays free to move the fake clock or
// play the service while fn blocks. The future of std::async waits for fn in its destructor, so a
// test that leaves early still waits there for the call to end.
template <typename F>
auto Async(F fn) {
  return std::async(std::launch::async, std::move(fn));
}

// For calls that must end without any move of the fake clock.
template <typename T>
bool EndsSoon(std::future<T>& f) {
  // Ten seconds of real time, a limit reached only when something hangs. The fake clock plays no
  // part, so a call that needs it to move shows up here as a failure.
  return f.wait_for(10s) == std::future_status::ready;
}

// Polls about once a millisecond for at least ten seconds of real time, for changes that offer no
// future to wait on. The condition runs on the caller's thread and is tried at least once.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Makes a status comparable with a plain string in the tables. The error's kind is lost here, so
// tests that care about it check Is() separately.
std::string Text(const core::Status& s) { return s ? "ok" : s.error().text(); }

// Identity keys the service takes.
const std::string kPub = engine::genP256SPKI(), kDH = engine::genP256SPKI();

// The engine's calls, with the identity named: "SetIdentity(P1,D1)" for kPub and kDH,
// "SetIdentity(a fresh pair)" for any other.
std::vector<std::string> Named(std::vector<std::string> calls) {
  // The keys are generated anew in each run, so an expected list cannot spell them out. The exact
  // match must be tried before the prefix test below, which would also accept the known pair.
  const std::string given = fmt::format("SetIdentity({},{})", kPub, kDH);
  for (std::string& call : calls) {
    if (call == given) {
      call = "SetIdentity(P1,D1)";
    } else if (call.starts_with("SetIdentity(")) {
      call = "SetIdentity(a fresh pair)";
    }
  }
  return calls;
}

// What a connect puts into the engine before the engine's Connect: the user's settings, here
// those of a fresh engine.
std::vector<std::string> ClaimCalls(const std::string& identity, std::string connect) {
  // Tests compare this list element by element, so the order counts: identity first, Connect last.
  // SetTier stays empty even when Connect carries a tier, as in Connect(gw1,alice,pw,plus,quic).
  return {"SetIdentity(" + identity + ")", "SetDebug(false)",
          "SetPolicy(false,0ms,false)", "SetDNS()", "SetAllowLAN(true)", "SetBlockAds(false)",
          "SetTier()", std::move(connect)};
}

// Fields not named here keep their defaults, which lets tests compare whole snapshots after a trip
// through the stream.
engine::Snapshot Snap(const char* state, std::string endpoint = "", std::uint64_t rx = 0) {
  engine::Snapshot s;
  s.State = state;
  s.Endpoint = std::move(endpoint);
  s.RxBytes = rx;
  return s;
}

// The state the client makes up by itself when it loses the service; no test service sends it. It
// is compared as a whole, so a change to the client's text or reason must be made here too.
engine::Snapshot ServiceDown() {
  engine::Snapshot s;
  s.State = engine::kError;
  s.Error = "Hushway service is not running";
  s.Reason = "service_down";
  return s;
}

// Keeps every snapshot handed to the update callback.
class Updates {
 public:
  std::function<void(const engine::Snapshot&)> Callback() {
    // The client may report from a thread other than the test's, hence the lock; the notification
    // wakes a test blocked in Await.
    return [this](const engine::Snapshot& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  // Returns a copy made under the lock, so the caller can index it while further updates arrive.
  std::vector<engine::Snapshot> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Counts from the start, not from the previous wait: after Await(1), Await(2) needs just one
  // more update. It gives up after ten seconds of real time and returns false.
  bool Await(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<engine::Snapshot> seen_;  // guarded by mu_
};

// A service played by hand: the first dial hands the client one end of a pair, greeted with
// an event unless told otherwise; the test speaks through the other end.
struct HandService {
  explicit HandService(bool greet = true) : greet(greet) {}
  // The function keeps a pointer to this object, so the object must outlive the client that dials
  // through it. peer is null until the dial has run.
  Client::DialFunc Dialer() {
    return [this]() -> DialResult {
      auto [client_end, service_end] = net::Pipe();
      if (greet) {
        // Written before the client gets its end, so Dial finds an event waiting. Without one it
        // would wait on the fake clock, and a test calling Dial on its own thread would have
        // nobody to move it.
        EXPECT_TRUE(net::WriteString(*service_end, kGreeting + "\n"));
      }
      peer = std::make_unique<LinePeer>(std::move(service_end));
      return std::move(client_end);
    };
  }
  // The next request the client sent.
  request NextRequest() {
    // Blocks until a whole line has arrived. A failed read or decode marks the test as failed and
    // yields an empty request, so the caller carries on without touching a missing value.
    auto line = peer->Next();
    EXPECT_TRUE(line) << line.error().text();
    // The line is decoded only if it was read; otherwise the read error is passed on in the
    // result's place.
    auto r = line ? DecodeRequest(*line) : core::Result<request>(std::unexpected(line.error()));
    EXPECT_TRUE(r);
    return r.value_or(request{});
  }

  bool greet;
  std::unique_ptr<LinePeer> peer;
};

// Each row runs one operation through the engine::Control interface and checks both ends: the
// value the caller gets, turned into a string, and the exact calls that the fake engine recorded.
TEST(Client, EveryOperationReachesTheEngineThroughTheServer) {
  // Chooses how the fake engine answers: as normal, with false from Retry, or with an error from
  // SwitchServer.
  enum Setup { kPlain, kRetryFalse, kSwitchFails };
  struct Case {
    // The constructor gives setup a default, so only the two rows with an unusual engine answer
    // name one.
    Case(const char* n, std::function<std::string(engine::Control&)> o, std::string w,
         std::vector<std::string> c, Setup s = kPlain)
        : name(n), op(std::move(o)), want(std::move(w)), calls(std::move(c)), setup(s) {}
    const char* name;
    std::function<std::string(engine::Control&)> op;
    std::string want;
    std::vector<std::string> calls;
    Setup setup;
  };
  // One address of each family, to show that both text forms and their order survive the trip.
  const auto v4 = *core::IPAddr::Parse("1.1.1.1");
  const auto v6 = *core::IPAddr::Parse("2001:db8::53");
  const Case cases[] = {
      {"connect",
       [](engine::Control& b) { return Text(b.Connect("gw1", "alice", "pw", "plus", "quic")); },
       "ok",
       ClaimCalls("a fresh pair", "Connect(gw1,alice,pw,plus,quic)")},
      {"disconnect",
       [](engine::Control& b) {
         // Operations without a result return an empty string to fit the table; what they did
         // shows only in the recorded calls.
         b.Disconnect();
         return std::string();
       },
       "",
       {"Disconnect"}},
      {"renew",
       [](engine::Control& b) {
         b.Renew();
         return std::string();
       },
       "",
       {"Renew"}},
      {"renew with",
       [](engine::Control& b) {
         b.RenewWith("alice", "pw", "max");
         return std::string();
       },
       "",
       {"RenewWith(alice,pw,max)"}},
      {"retry true",
       [](engine::Control& b) { return std::string(b.Retry("alice", "pw") ? "true" : "false"); },
       "true",
       {"Retry(alice,pw)"}},
      {"retry false",
       [](engine::Control& b) { return std::string(b.Retry("alice", "pw") ? "true" : "false"); },
       "false",
       {"Retry(alice,pw)"},
       kRetryFalse},
      {"switch server",
       [](engine::Control& b) { return Text(b.SwitchServer("gw2")); },
       "ok",
       {"SwitchServer(gw2)"}},
      {"switch server failing",
       [](engine::Control& b) { return Text(b.SwitchServer("gw9")); },
       "resolve gw9: no such host",
       {"SwitchServer(gw9)"},
       kSwitchFails},
      {"tier",
       [](engine::Control& b) {
         b.SetTier("plus");
         return std::string();
       },
       "",
       {"SetTier(plus)"}},
      {"policy budget in whole seconds",
       [](engine::Control& b) {
         // The budget travels in whole seconds and the rest is cut off, not rounded: 90900ms
         // arrives as 90000ms, where rounding would give 91000ms.
         b.SetPolicy(true, 90900ms, false);
         return std::string();
       },
       "",
       {"SetPolicy(true,90000ms,false)"}},
      {"no resolvers",
       [](engine::Control& b) {
         // An empty list is a setting of its own and must reach the engine as such, not be dropped
         // as nothing to send.
         b.SetDNS({});
         return std::string();
       },
       "",
       {"SetDNS()"}},
      {"resolvers",
       [&](engine::Control& b) {
         b.SetDNS({v4, v6});
         return std::string();
       },
       "",
       {"SetDNS(1.1.1.1,2001:db8::53)"}},
      {"allow lan",
       [](engine::Control& b) {
         b.SetAllowLAN(true);
         return std::string();
       },
       "",
       {"SetAllowLAN(true)"}},
      {"block ads",
       [](engine::Control& b) {
         b.SetBlockAds(true);
         return std::string();
       },
       "",
       {"SetBlockAds(true)"}},
      {"debug",
       [](engine::Control& b) {
         b.SetDebug(true);
         return std::string();
       },
       "",
       {"SetDebug(true)"}},
      {"identity, for the next session",
       [](engine::Control& b) {
         // Setting the identity makes no engine call by itself. It shows up as the first of the
         // calls that Connect causes, where the first row, which names no identity, gets a fresh
         // pair.
         b.SetIdentity(kPub, kDH);
         return Text(b.Connect("gw1", "alice", "pw", "", "tcp"));
       },
       "ok",
       ClaimCalls("P1,D1", "Connect(gw1,alice,pw,,tcp)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock, service and client are new for each row, so the recorded calls start empty and no
    // setting carries over from the row before.
    FakeClock clock;
    Service svc(std::make_unique<PipeListener>(), [&](Server&, FakeControl& e) {
      e.SetRetryAnswer(c.setup != kRetryFalse);
      if (c.setup == kSwitchFails) e.SetSwitchError("resolve gw9: no such host");
    });
    auto client = Client::Dial([&] { return svc.listener->Dial(); }, clock);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(c.op(**client), c.want);
    // The server runs Connect on a task of its own, so the reply can overtake the engine call. The
    // result needs no check here: a call that is missing makes the comparison below fail.
    svc.engine.AwaitCalls(c.calls.size());
    // Comparing the whole list also catches a surplus call recorded by now, not just a missing
    // one.
    EXPECT_EQ(Named(svc.engine.Calls()), c.calls);
  }
}

TEST(Client, StateComesFromTheServiceEventsAndReachesTheCallback) {
  FakeClock clock;
  Service svc(std::make_unique<PipeListener>(),
              [](Server&, FakeControl& e) { e.SetState(Snap(engine::kConnecting)); });
  auto client = Client::Dial([&] { return svc.listener->Dial(); }, clock);
  ASSERT_TRUE(client);
  // The state the service sent first is there when Dial returns (`hushway status` reads it).
  EXPECT_EQ((*client)->Snapshot().State, engine::kConnecting);
  // Registered after the first state was taken in, so the published snapshot is the first one the
  // callback can see.
  Updates updates;
  (*client)->SetOnUpdate(updates.Callback());
  EXPECT_TRUE(updates.Seen().empty());  // registering does not call it
  const engine::Snapshot up = Snap(engine::kConnected, "gw1:443", 77);
  svc.engine.Publish(up);
  ASSERT_TRUE(updates.Await(1));
  // The whole snapshot is compared, so the endpoint and the byte count 77 must have survived
  // encoding and decoding.
  EXPECT_EQ(updates.Seen()[0], up);
  EXPECT_EQ((*client)->Snapshot(), up);
  // Neither Snapshot() on the client nor the published event asks the engine again: the client
  // answers from the last state it received.
  EXPECT_EQ(svc.engine.SnapshotCalls(), 1);  // the one taken when the client attached
}

// The refusal reaches the caller with the clock standing still, so Dial does not sit out the
// attach wait first. The service's own reason ends up in brackets in the client's text.
TEST(Client, RefusedConnectionMakesDialFailWithTheRefusedValue) {
  FakeClock clock;
  Service svc(std::make_unique<PipeListener>(), [](Server& s, FakeControl&) {
    s.Authorize = [](net::Conn&) -> core::Result<Peer> { return core::Fail("not the installed copy"); };
  });
  testing::LogCapture log;
  auto client = Client::Dial([&] { return svc.listener->Dial(); }, clock);
  ASSERT_FALSE(client);
  // Kind and text are checked apart: code branches on the kind, while the text is what a user
  // reads.
  EXPECT_TRUE(client.error().Is(core::ErrorKind::kServiceRefused));
  EXPECT_EQ(client.error().text(),
            "Hushway service refused this executable (not the installed copy)");
}

// The first dial is tried once: Dial returns although nobody moves the clock, so no backoff
// applies before a client exists. The text gets no prefix either.
TEST(Client, DialErrorComesBackUnchanged) {
  FakeClock clock;
  auto client =
      Client::Dial([]() -> DialResult { return core::Fail("open pipe: access denied"); }, clock);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "open pipe: access denied");
}

TEST(Client, SilentServiceCountsAsAttachedAfterThreeSeconds) {
  FakeClock clock;
  HandService svc(/*greet=*/false);
  // Taken before the thread starts; only the test moves this clock, so the wait found below is
  // measured from the moment of dialling.
  const core::TimePoint start = clock.Now();
  // Dial blocks until the clock moves, so it needs its own thread. That thread also sets svc.peer,
  // which the test therefore touches only after the call has ended.
  auto dialled = Async([&] { return Client::Dial(svc.Dialer(), clock); });
  auto wait = clock.AwaitWaiter();
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait - start, 3s);
  // Moves exactly to the deadline and no further, so the wait must end at three seconds, not just
  // after them.
  clock.AdvanceTo(*wait);
  ASSERT_TRUE(EndsSoon(dialled));
  auto client = dialled.get();
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->Snapshot().State, engine::kDisconnected);
  // ... which is no state the service has told: it has told none.
  EXPECT_FALSE((*client)->HasState());
  // A service that starts speaking after the wait is still heard: its first event turns HasState()
  // true.
  ASSERT_TRUE(net::WriteString(svc.peer->conn(), kGreeting + "\n"));
  EXPECT_TRUE(Eventually([&] { return (*client)->HasState(); }));
}

// For each row the call runs on its own thread while the test reads the request, reads off the
// deadline the call waits for, moves the clock there and checks what the caller gets. All rows
// share one connection, so a reply mixed up between calls would show in a later row.
TEST(Client, EachCallHasItsTimeOutAndLateRepliesAreDropped) {
  testing::LogCapture log;
  FakeClock clock;
  HandService svc;
  auto client = Client::Dial(svc.Dialer(), clock);
  ASSERT_TRUE(client);
  Client& c = **client;
  struct Case {
    const char* method;
    core::Duration timeout;
    std::function<std::string()> op;
    std::string want;
  };
  // Wraps a call without a result so that it fits the table's string column. The callable is
  // copied into the wrapper, but c inside it remains a reference.
  const auto none = [](auto f) {
    return [f] {
      f();
      return std::string();
    };
  };
  // Disconnect gets 90 seconds, SwitchServer 30 and the others 15. On a time-out a call returning
  // a status names its method in the error, Retry answers false, and the rest simply return.
  const Case cases[] = {
      {"Connect", 15s, [&] { return Text(c.Connect("gw", "u", "p", "", "tcp")); },
       "Connect: no answer from the Hushway service"},
      {"Disconnect", 90s, none([&] { c.Disconnect(); }), ""},
      {"Renew", 15s, none([&] { c.Renew(); }), ""},
      {"RenewWith", 15s, none([&] { c.RenewWith("u", "p", ""); }), ""},
      {"Retry", 15s, [&] { return std::string(c.Retry("u", "p") ? "true" : "false"); }, "false"},
      {"SwitchServer", 30s, [&] { return Text(c.SwitchServer("gw2")); },
       "SwitchServer: no answer from the Hushway service"},
      {"SetTier", 15s, none([&] { c.SetTier("max"); }), ""},
      {"SetPolicy", 15s, none([&] { c.SetPolicy(true, 60s, true); }), ""},
      {"SetDNS", 15s, none([&] { c.SetDNS({}); }), ""},
      {"SetAllowLAN", 15s, none([&] { c.SetAllowLAN(true); }), ""},
      {"SetBlockAds", 15s, none([&] { c.SetBlockAds(true); }), ""},
      {"SetDebug", 15s, none([&] { c.SetDebug(true); }), ""},
      {"SetIdentity", 15s, none([&] { c.SetIdentity("P", "D"); }), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    auto result = Async(k.op);
    const request req = svc.NextRequest();
    EXPECT_EQ(req.Method, k.method);
    // The clock has not moved since the call began, so this is also the time at which its time-out
    // started.
    const core::TimePoint sent = clock.Now();
    auto deadline = clock.AwaitWaiter();
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - sent, k.timeout);
    clock.AdvanceTo(*deadline);
    ASSERT_TRUE(EndsSoon(result));
    EXPECT_EQ(result.get(), k.want);
    // Too late: nobody waits for it any more.
    svc.peer->Send(fmt::format(R"({{"id":{},"r":true,"e":"late"}})", req.ID));
  }
  // After thirteen late replies, a call answered in time must still get its own answer. This shows
  // that replies are matched by id rather than by order, and that the connection survived the
  // time-outs.
  auto retry = Async([&] { return c.Retry("u", "p"); });
  const request req = svc.NextRequest();
  svc.peer->Send(fmt::format(R"({{"id":{},"r":true}})", req.ID));
  ASSERT_TRUE(EndsSoon(retry));
  EXPECT_TRUE(retry.get());
  // The method appears twice because the log prefix names it and the time-out's own text does so
  // again.
  EXPECT_TRUE(log.Contains("tunnelrpc: SetPolicy: SetPolicy: no answer from the Hushway service"))
      << log.Text();
  // SetTier timed out just like SetPolicy in the table above, but its failure leaves no log line.
  EXPECT_FALSE(log.Contains("tunnelrpc: SetTier")) << log.Text();
}

TEST(Client, SettingFailuresAreLoggedUnlessTheServiceIsAway) {
  testing::LogCapture log;
  FakeClock clock;
  HandService svc;
  auto client = Client::Dial(svc.Dialer(), clock);
  ASSERT_TRUE(client);
  // The setter waits for its reply, which this thread has to send, so it runs on another one.
  auto refused = Async([&] { (*client)->SetAllowLAN(true); });
  // The request is read while the argument is being built, so its id is known before the reply
  // goes out.
  svc.peer->Send(fmt::format(R"({{"id":{},"e":"engine busy"}})", svc.NextRequest().ID));
  ASSERT_TRUE(EndsSoon(refused));
  EXPECT_TRUE(log.Contains("tunnelrpc: SetAllowLAN: engine busy")) << log.Text();

  svc.peer->Close();
  // The client learns of the closed stream on its own time. The next call must start only after
  // that, or it could be sent on the old connection instead of failing as away.
  ASSERT_TRUE(Eventually([&] { return (*client)->Snapshot().Reason == "service_down"; }));
  auto away = Async([&] { (*client)->SetBlockAds(true); });
  ASSERT_TRUE(EndsSoon(away));  // at once, without the 15-second time-out
  EXPECT_FALSE(log.Contains("SetBlockAds")) << log.Text();
}

TEST(Client, LostConnectionFailsWaitingCallsAtOnceAndReportsServiceDownOnce) {
  FakeClock clock;
  HandService svc;
  auto client = Client::Dial(svc.Dialer(), clock);
  ASSERT_TRUE(client);
  Client& c = **client;
  // The greeting has to be taken in before the callback is registered; arriving later, it would be
  // the first update in place of the service_down state.
  ASSERT_TRUE(Eventually([&] { return c.Snapshot().State == engine::kConnected; }));
  Updates updates;
  c.SetOnUpdate(updates.Callback());
  auto disconnect = Async([&] { c.Disconnect(); });
  auto switching = Async([&] { return c.SwitchServer("gw2"); });
  // Reading both requests proves that both calls are under way before the stream is closed. The
  // two threads may send in either order, so the contents are not looked at.
  svc.NextRequest();
  svc.NextRequest();
  svc.peer->Close();  // the service goes away with both calls waiting
  ASSERT_TRUE(EndsSoon(disconnect));
  ASSERT_TRUE(EndsSoon(switching));
  EXPECT_EQ(Text(switching.get()), "Hushway service is not running");
  ASSERT_TRUE(updates.Await(1));
  // The lost connection is reported as a state too, not just as errors to the two callers.
  EXPECT_EQ(updates.Seen()[0], ServiceDown());
  EXPECT_EQ(c.Snapshot(), ServiceDown());
  // While away, calls fail at once with the not-running value itself.
  auto later = c.SwitchServer("gw3");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(core::ErrorKind::kServiceNotRunning));
  // Two interrupted calls and one made while away still add up to a single report.
  EXPECT_EQ(updates.Seen().size(), 1u);
}

// Dial outcomes for the reconnection schedule.
enum Outcome { kFail, kRefuse, kAccept };

// Plays the service for each dial in turn; records the (fake) time of every dial.
class ScriptedDials {
 public:
  // The script needs at least one entry, since its last one is repeated when it runs out.
  ScriptedDials(FakeClock& clock, std::vector<Outcome> script)
      : clock_(clock), script_(std::move(script)) {}

  DialResult Dial() {
    std::lock_guard lock(mu_);
    // The number of earlier dials picks the entry. With a script of two, the third dial gives
    // min(2, 1) = 1, the last entry again.
    const Outcome o = script_[std::min(times_.size(), script_.size() - 1)];
    // Recorded before the outcome is played, so failed and refused dials count as well.
    times_.push_back(clock_.Now());
    cv_.notify_all();
    if (o == kFail) return core::Fail("open pipe: no such file");
    auto [client_end, service_end] = net::Pipe();
    if (o == kAccept) {
      EXPECT_TRUE(net::WriteString(*service_end, kGreeting + "\n"));
      // Kept so that the stream stays open; left in this scope, the end would close on return and
      // the dial would look like a refused one.
      kept_.push_back(std::move(service_end));
    }
    return std::move(client_end);  // a refused one finds its far end closed at once
  }
  // The count covers all dials, the very first included, so the first reconnection is dial 2.
  bool AwaitDials(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return times_.size() >= n; });
  }
  std::size_t Dials() {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  // Cuts the connections from the service's side, which is how the client comes to lose the
  // service.
  void DropAccepted() {
    std::lock_guard lock(mu_);
    for (auto& c : kept_) c->Close();
  }

 private:
  FakeClock& clock_;
  const std::vector<Outcome> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::TimePoint> times_;            // guarded by mu_
  std::vector<std::unique_ptr<net::Conn>> kept_;  // guarded by mu_
};

TEST(Client, ReconnectsWithTheBackoffOfEachKindOfFailure) {
  // waits[i] is the pause before reconnection dial i + 1 and after_loss[i] is how that dial ends,
  // so both lists have the same length.
  struct Case {
    const char* name;
    std::vector<Outcome> after_loss;
    std::vector<core::Duration> waits;
  };
  // The pause starts at 500ms and doubles after each failure while it is below the limit for that
  // kind: 8 s if absent, 32 s if refusing. One sequence serves both kinds. In the third case
  // refusals raise 8 s to 16 s and 32 s, and the absence after them keeps 32 s rather than going
  // back to 8 s. In the fourth, absence holds 8 s until a refusal doubles it to 16 s.
  const Case cases[] = {
      {"service absent: doubling stops at 8 s",
       {kFail, kFail, kFail, kFail, kFail, kFail, kAccept},
       {500ms, 1s, 2s, 4s, 8s, 8s, 8s}},
      {"service refusing: doubling stops at 32 s",
       {kRefuse, kRefuse, kRefuse, kRefuse, kRefuse, kRefuse, kRefuse, kRefuse, kAccept},
       {500ms, 1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s}},
      {"absent, then refusing",
       {kFail, kFail, kFail, kFail, kRefuse, kRefuse, kFail, kAccept},
       {500ms, 1s, 2s, 4s, 8s, 16s, 32s, 32s}},
      {"refusing, then absent",
       {kRefuse, kRefuse, kRefuse, kRefuse, kFail, kFail, kRefuse, kAccept},
       {500ms, 1s, 2s, 4s, 8s, 8s, 8s, 16s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // The first dial must succeed to give a client that can lose its service, so after_loss starts
    // at the script's second entry.
    std::vector<Outcome> script{kAccept};
    script.insert(script.end(), c.after_loss.begin(), c.after_loss.end());
    ScriptedDials dials(clock, script);
    auto client = Client::Dial([&] { return dials.Dial(); }, clock);
    ASSERT_TRUE(client);
    ASSERT_TRUE(Eventually([&] { return (*client)->Snapshot().State == engine::kConnected; }));
    Updates updates;
    (*client)->SetOnUpdate(updates.Callback());
    dials.DropAccepted();
    ASSERT_TRUE(updates.Await(1));
    // The clock has not moved since the loss, so the first pause is measured from the loss itself.
    core::TimePoint now = clock.Now();
    // The filter passes over deadlines already reached and the attach wait that a dial at this
    // same moment may have set. It cannot hide a pause from the table, as none of them lasts three
    // seconds.
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      // The backoff wait, not the 3-second wait of an attach still under way.
      auto next =
          clock.AwaitWaiter([&](core::TimePoint d) { return d > now && d != now + kAttachWait; });
      ASSERT_TRUE(next) << "no wait before dial " << i + 1;
      EXPECT_EQ(*next - now, c.waits[i]) << "before dial " << i + 1;
      now = *next;
      clock.AdvanceTo(now);
      // With i = 0 this waits for dial 2, the first after the attach. The dial must have happened
      // before the next round looks for the pause that follows it.
      ASSERT_TRUE(dials.AwaitDials(i + 2));
    }
    // Back: the service's first event replaces the service_down state.
    ASSERT_TRUE(updates.Await(2));
    const auto seen = updates.Seen();
    EXPECT_EQ(seen[0], ServiceDown());
    EXPECT_EQ(seen[1].State, engine::kConnected);
    // Just the loss and the return are reported; the failed attempts in between give no updates.
    EXPECT_EQ(seen.size(), 2u);
  }
}

TEST(Client, SettingsMadeWhileTheServiceIsAwayAreReplayedWhenItReturns) {
  testing::LogCapture log;
  FakeClock clock;
  std::mutex mu;
  Service* current = nullptr;  // guarded by mu
  // The client dials from its reconnection task while the test swaps services, so the pointer is
  // read under the lock. Null stands for an absent service.
  const auto dial = [&]() -> DialResult {
    std::lock_guard lock(mu);
    if (current == nullptr) return core::Fail("open pipe: no such file");
    return current->listener->Dial();
  };
  auto first = std::make_unique<Service>(std::make_unique<PipeListener>());
  current = first.get();
  auto client = Client::Dial(dial, clock);
  ASSERT_TRUE(client);
  Client& c = **client;
  c.SetBlockAds(true);  // made while attached, changed while away: the later value counts
  {
    std::lock_guard lock(mu);
    // Cleared before the service is destroyed below, so a reconnecting dial meets a null pointer
    // and not one to a service that is gone.
    current = nullptr;
  }
  first.reset();  // the service stops
  ASSERT_TRUE(Eventually([&] { return c.Snapshot().Reason == "service_down"; }));

  auto settings = Async([&] {
    c.SetAllowLAN(true);
    c.SetDNS({*core::IPAddr::Parse("9.9.9.9")});
    // Set twice while away; only this later list may be replayed.
    c.SetDNS({*core::IPAddr::Parse("1.1.1.1")});
    // Not kept for later: the tier is missing from the replayed calls, and it is empty again when
    // the next session is claimed.
    c.SetTier("max");
    c.SetPolicy(true, 90900ms, true);
    c.SetBlockAds(false);
    c.SetDebug(true);
    c.SetIdentity(kPub, kDH);
  });
  ASSERT_TRUE(EndsSoon(settings));  // none of them waits for the absent service
  // Being away is an expected condition, so none of the settings leaves a log line.
  EXPECT_EQ(log.Text(), "");

  Service second(std::make_unique<PipeListener>());
  {
    std::lock_guard lock(mu);
    current = &second;
  }
  auto wait = clock.AwaitWaiter();
  ASSERT_TRUE(wait);
  // Ends the backoff pause, after which the client dials again and now finds the second service.
  clock.AdvanceTo(*wait);
  // The identity is kept for the next session; the others reach the engine at once.
  std::vector<std::string> want{"SetAllowLAN(true)", "SetDNS(1.1.1.1)",
                                "SetPolicy(true,90000ms,true)", "SetBlockAds(false)",
                                "SetDebug(true)"};
  ASSERT_TRUE(second.engine.AwaitCalls(want.size()));
  auto got = second.engine.Calls();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);  // in no particular order, SetTier not among them
  // The new service's first event has replaced the service_down state.
  EXPECT_TRUE(Eventually([&] { return c.Snapshot().State == engine::kDisconnected; }));
  // Every replayed setting counts for the next session, the identity too.
  ASSERT_TRUE(Eventually([&] { return second.engine.Calls().size() >= want.size(); }));
  // Drops the replayed calls, so that the list compared below starts with those that Connect
  // causes.
  second.engine.ClearCalls();
  ASSERT_TRUE(c.Connect("gw1", "alice", "pw", "", "tcp"));
  // Differs from the calls of a fresh engine in debug, policy, resolvers and identity, which
  // proves that the new service took the replayed values as the user's settings. This time the
  // order counts.
  const std::vector<std::string> claim = {"SetIdentity(P1,D1)",
                                          "SetDebug(true)",
                                          "SetPolicy(true,90000ms,true)",
                                          "SetDNS(1.1.1.1)",
                                          "SetAllowLAN(true)",
                                          "SetBlockAds(false)",
                                          "SetTier()",
                                          "Connect(gw1,alice,pw,,tcp)"};
  ASSERT_TRUE(second.engine.AwaitCalls(claim.size()));
  EXPECT_EQ(Named(second.engine.Calls()), claim);
}

// A service that attached by staying quiet and then went away before it ever spoke has gone
// like any other: the client reports it and reconnects.
TEST(Client, AQuietlyAttachedServiceThatClosesIsLostAndReconnected) {
  FakeClock clock;
  std::mutex mu;
  std::vector<std::unique_ptr<net::Conn>> services;  // guarded by mu
  const auto dial = [&]() -> DialResult {
    auto [client_end, service_end] = net::Pipe();
    std::lock_guard lock(mu);
    // Only the first dial stays silent. Later ones are greeted, so the state "connected" at the
    // end can come only from a new connection.
    if (!services.empty()) {
      EXPECT_TRUE(net::WriteString(*service_end, kGreeting + "\n"));
    }
    services.push_back(std::move(service_end));
    return std::move(client_end);
  };
  auto dialled = Async([&] { return Client::Dial(dial, clock); });
  auto attach = clock.AwaitWaiter();
  ASSERT_TRUE(attach);
  // Lets the attach wait run out, so that Dial returns a client which has not yet heard anything.
  clock.AdvanceTo(*attach);
  ASSERT_TRUE(EndsSoon(dialled));
  auto client = dialled.get();
  ASSERT_TRUE(client) << client.error().text();
  Updates updates;
  (*client)->SetOnUpdate(updates.Callback());
  {
    std::lock_guard lock(mu);
    services[0]->Close();
  }
  ASSERT_TRUE(updates.Await(1));
  EXPECT_EQ(updates.Seen()[0], ServiceDown());
  // The attach wait is over, so the deadline found here belongs to the reconnection.
  auto backoff = clock.AwaitWaiter();
  ASSERT_TRUE(backoff);
  clock.AdvanceTo(*backoff);
  EXPECT_TRUE(Eventually([&] { return (*client)->Snapshot().State == engine::kConnected; }));
}

// Fails one write after letting the first half of it through, as a stream cut mid-request does.
class CutWriteConn final : public net::Conn {
 public:
  explicit CutWriteConn(std::unique_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  // Arms the cut for the next write only. The flag is atomic because the test sets it while the
  // client may be using the stream from another thread.
  void CutNextWrite() { cut_ = true; }
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  core::Status Write(std::span<const std::uint8_t> data) override {
    // Testing and clearing the flag in one step makes exactly one write fail, even with two
    // writers at once. Half the size, rounded down, leaves out at least the last byte: of 81 bytes
    // 40 go through, so a line's closing newline is never among them.
    if (!cut_.exchange(false)) return inner_->Write(data);
    (void)inner_->Write(data.first(data.size() / 2));
    return core::Fail("write: connection reset by peer");
  }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  void Close() override { inner_->Close(); }
  std::optional<net::SocketAddr> RemoteAddr() const override { return std::nullopt; }

 private:
  std::unique_ptr<net::Conn> inner_;
  std::atomic<bool> cut_{false};
};

// A request cut off part-way spoils the stream: the next one would be glued to the fragment.
// The client drops that connection and the next request goes whole on a new one.
TEST(Client, AWriteThatFailsPartWayEndsTheConnectionAndTheNextRequestGoesWhole) {
  FakeClock clock;
  std::mutex mu;
  std::vector<std::unique_ptr<LinePeer>> peers;  // guarded by mu
  // Borrowed: the client owns the connection, and the test uses this pointer only while that first
  // connection is in use.
  CutWriteConn* first = nullptr;
  const auto dial = [&]() -> DialResult {
    auto [client_end, service_end] = net::Pipe();
    EXPECT_TRUE(net::WriteString(*service_end, kGreeting + "\n"));
    std::lock_guard lock(mu);
    peers.push_back(std::make_unique<LinePeer>(std::move(service_end)));
    // Only the first connection can be cut; the one dialled after the loss is a plain stream.
    if (peers.size() > 1) return std::move(client_end);
    auto cut = std::make_unique<CutWriteConn>(std::move(client_end));
    // The plain pointer is taken before ownership moves into the result.
    first = cut.get();
    return std::unique_ptr<net::Conn>(std::move(cut));
  };
  auto client = Client::Dial(dial, clock);
  ASSERT_TRUE(client);
  Client& c = **client;
  ASSERT_TRUE(Eventually([&] { return c.Snapshot().State == engine::kConnected; }));
  first->CutNextWrite();
  // The caller gets the not-running text instead of the write error. The call is made on the
  // test's own thread with the clock at rest, so it must fail without waiting for its time-out.
  EXPECT_EQ(Text(c.SwitchServer("gw2.example.net")), "Hushway service is not running");
  LinePeer* old = nullptr;
  {
    std::lock_guard lock(mu);
    // The pointer stays good after the lock is released, even when a later dial makes the vector
    // grow, because the vector holds owning pointers and not the peers themselves.
    old = peers[0].get();
  }
  // The service saw the fragment and then the end of the stream, never a glued request.
  auto fragment = old->Next();
  // Next() must fail: the stream ended before the fragment had its newline, so no whole line ever
  // arrived.
  EXPECT_FALSE(fragment) << *fragment;
  ASSERT_TRUE(Eventually([&] { return c.Snapshot().Reason == "service_down"; }));
  auto backoff = clock.AwaitWaiter();
  ASSERT_TRUE(backoff);
  clock.AdvanceTo(*backoff);
  ASSERT_TRUE(Eventually([&] { return c.Snapshot().State == engine::kConnected; }));
  auto renew = Async([&] { c.Renew(); });
  LinePeer* next = nullptr;
  {
    std::lock_guard lock(mu);
    // One loss leads to one new dial, which makes peers[1] the connection in use.
    ASSERT_EQ(peers.size(), 2u);
    next = peers[1].get();
  }
  auto line = next->Next();
  ASSERT_TRUE(line) << line.error().text();
  auto req = DecodeRequest(*line);
  ASSERT_TRUE(req) << *line;
  EXPECT_EQ(req->Method, "Renew");
  // A reply with nothing but the id is enough to end a call that has no result.
  next->Send(fmt::format(R"({{"id":{}}})", req->ID));
  ASSERT_TRUE(EndsSoon(renew));
}

// A write stuck on a full stream holds up other writers only, never the client's state.
TEST(Client, AStuckWriteDoesNotHoldUpTheState) {
  FakeClock clock;
  // Set by the dial without a lock: the clock stands still in this test, so no reconnection can
  // dial a second time.
  std::unique_ptr<net::Conn> service;
  const auto dial = [&]() -> DialResult {
    // The greeting and its newline take 68 bytes and fit into 128. The 200-character host alone is
    // larger, and nobody reads the service's end, so the request cannot be written in full.
    auto [client_end, service_end] = net::Pipe(128);  // room for the greeting, not the request
    EXPECT_TRUE(net::WriteString(*service_end, kGreeting + "\n"));
    service = std::move(service_end);
    return std::move(client_end);
  };
  auto client = Client::Dial(dial, clock);
  ASSERT_TRUE(client);
  Client& c = **client;
  ASSERT_TRUE(Eventually([&] { return c.Snapshot().State == engine::kConnected; }));
  auto stuck = Async([&] { return c.SwitchServer(std::string(200, 'g')); });
  // Real time, long enough for the other thread to get as far as the write.
  ASSERT_EQ(stuck.wait_for(200ms), std::future_status::timeout);  // blocked on the full stream
  auto snapshot = Async([&] { return c.Snapshot(); });
  // EXPECT rather than ASSERT, so that a failure still goes on to the Close below. That releases
  // the stuck write, for which the futures would otherwise wait in their destructors.
  EXPECT_EQ(snapshot.wait_for(5s), std::future_status::ready);
  service->Close();
  ASSERT_TRUE(EndsSoon(stuck));
}

TEST(Client, CloseStopsCallbacksAndReconnection) {
  for (const bool while_away : {false, true}) {
    SCOPED_TRACE(while_away ? "closed while reconnecting" : "closed while attached");
    FakeClock clock;
    // The second entry would let a reconnection succeed, so an unwanted one shows in the dial
    // count.
    ScriptedDials dials(clock, {kAccept, kAccept});
    auto client = Client::Dial([&] { return dials.Dial(); }, clock);
    ASSERT_TRUE(client);
    ASSERT_TRUE(Eventually([&] { return (*client)->Snapshot().State == engine::kConnected; }));
    Updates updates;
    (*client)->SetOnUpdate(updates.Callback());
    if (while_away) {
      dials.DropAccepted();
      ASSERT_TRUE(updates.Await(1));
      // Makes sure that Close meets a reconnection already waiting on the clock, not one that is
      // yet to start.
      ASSERT_TRUE(clock.AwaitWaiter());  // the reconnection task waits
    }
    // One update if the service was lost first, none if still attached. Close itself must add
    // nothing, not even a service_down state.
    const std::size_t seen = updates.Seen().size();
    (*client)->Close();
    // Far beyond the longest backoff of 32 s, so a reconnection that was still pending would be
    // due by now.
    clock.Advance(10min);
    EXPECT_TRUE(clock.AwaitNoWaiters());
    EXPECT_EQ(dials.Dials(), 1u);
    EXPECT_EQ(updates.Seen().size(), seen);
    // After Close a call fails in the same way as with the service away, at once and on the
    // caller's thread.
    EXPECT_EQ(Text((*client)->SwitchServer("gw")), "Hushway service is not running");
  }
}

}  // namespace
}  // namespace hushway::tunnelrpc
