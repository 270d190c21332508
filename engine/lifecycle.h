// The one owner of the session's lifecycle. A task of its own takes, from one ordered queue,
// the user's operations, the reports of the packet tasks, the QUIC path and the network
// watcher, and the outcomes of slow work (dial, login, adapter and router calls, which run on
// tasks of their own and post their outcome back), and hands each to the current state. The
// state is one object per state (states.h, one file each); every move between states goes
// through moveTo, which checks it against the table of transitions.h.
//
// Which of two racing happenings counts first is simply which arrived first: a drop handled
// before a Renew ends the session by the drop's policy, and the Renew then finds "error" and
// does nothing; a Disconnect that arrives while an attempt is dialling leaves the attempt's
// outcome nobody to act on (its ticket is void) but its own cleanup.
//
// Everything below is touched on the lifecycle's task only, except where marked: the snapshot
// copy and the adapters (read by Snapshot() and the network watcher), which mu_ guards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/serial_tasks.h"
#include "core/task.h"
#include "core/wait_group.h"
#include "engine/commands.h"
#include "engine/conn_creds.h"
#include "engine/data_path.h"
#include "engine/dialer.h"
#include "engine/dns_policy.h"
#include "engine/establish.h"
#include "engine/interfaces.h"
#include "engine/notifier.h"
#include "engine/pump.h"
#include "engine/quic_attempt.h"
#include "engine/snapshot.h"
#include "engine/ticket.h"
#include "engine/transitions.h"
#include "engine/transport.h"
#include "engine/upstream.h"

namespace hushway::engine {

// How the engine makes the system parts of a session. The program fills these from its
// platform layer; the engine itself stays free of any operating system.
using DeviceFactory =
    std::function<core::Result<std::unique_ptr<Device>>(const std::string& name, std::int64_t mtu)>;
using RouterFactory = std::function<std::unique_ptr<Router>()>;
struct Platform {
  DeviceFactory newDevice;  // creates the virtual adapter
  RouterFactory newRouter;  // a fresh router, nothing changed until Configure
};

// Time and limits of drop recovery. Tests drive the clock and shorten the limits; the
// defaults are the real values.
struct RecoveryOptions {
  core::Clock* clock = nullptr;  // null: the system clock; must outlive the engine
  // The wait before an attempt, given the backoff ceiling; empty: uniform in [0, ceiling].
  std::function<core::Duration(core::Duration ceiling)> jitter;
  core::Duration debounce = std::chrono::milliseconds(1500);  // of network changes
  core::Duration probe = std::chrono::seconds(6);             // a probed tunnel must answer
  core::Duration resolveLimit = std::chrono::seconds(6);      // SwitchServer's name lookup
};

// The user's settings that shape sessions; they survive them.
struct Policy {
  bool reconnect = false;
  core::Duration budget{0};  // of one reconnect loop; 0 or less means 300 s
  bool killSwitch = false;   // hold traffic when recovery fails
  bool allowLAN = true;      // the kill switch lets the local network through
  DnsSettings dns;
};

// A session on the system, from the adapter's creation to the teardown: adapter, router, the
// data path and upstream task, the lane on which its system changes run one after another, and
// the transport that carries it now (none while reconnecting or held by the kill switch).
struct SessionParts {
  std::shared_ptr<core::SerialTasks> lane;
  std::shared_ptr<Device> dev;
  std::shared_ptr<Router> router;
  std::shared_ptr<DataPath> path = std::make_shared<DataPath>();
  std::shared_ptr<Upstream> upstream;
  TicketPtr ticket = NewTicket();  // void once the session is being torn down

  std::shared_ptr<Transport> transport;
  TicketPtr transportTicket;  // void once the transport is being stopped
  int quicRetries = 0;        // of the current transport's QUIC path
};

// What outlives a state.
struct Context {
  Snapshot snap;  // the record the states change and publish
  Policy policy;
  connCreds cr;
  std::string lastToken;    // of the session's last login or resumption
  std::string resumeToken;  // tried by the next Connect, then forgotten
  std::vector<core::IPAddr> pushedDNS, filteredDNS;  // of the session
  std::vector<core::IPAddr> fwDNS;                   // the filter set was last built for these
  std::unique_ptr<SessionParts> session;
  // A session's teardown has not finished yet; what waits for it (afterRetiring) is here.
  bool retiring = false;
  std::vector<std::pair<TicketPtr, std::function<void()>>> afterRetired;
};

class StateBase;
}  // namespace hushway::engine

namespace hushway::testing {
class EngineTestPeer;
}

namespace hushway::engine {

// Puts the filter set of `policy` in force when the router has a kill switch, on the calling
// task; "full" when it is in force, else "basic" (only the routes protect the session).
std::string EnableFilters(Router& router, const FilterPolicy& policy);

class Lifecycle {
 public:
  Lifecycle(std::unique_ptr<Dialer> dialer, Config cfg, PumpTimings timings, Platform platform);
  // Tears down what is left of a session (publishing nothing), waits for every task, ends.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // ---- From any task. ----
  void Post(Command c);
  // A command and its answer, for the engine's operations: waits for the answer.
  template <typename T, typename Cmd>
  T Call(Cmd cmd);
  engine::Snapshot SnapshotCopy();  // mu_
  void SetObserver(Observer o) { notifier_.SetObserver(std::move(o)); }
  bool OwnsAdapter(const std::function<bool(Device&)>& match);  // mu_
  RecoveryOptions Recovery();                                   // mu_

  // ---- On the lifecycle's task: the states' tools. ----
  Context& ctx() { return ctx_; }
  State state() const;
  const PumpTimings& timings() const { return timings_; }
  const Platform& platform() const { return platform_; }
  Dialer* dialer() const { return dialer_.get(); }
  core::Clock& clock();
  // Moves to `next` when the table allows it; a refused move is logged and reported, and the
  // current state stays.
  void moveTo(std::unique_ptr<StateBase> next, const char* cause);
  // Copies the snapshot to the observer.
  void publish();
  template <typename T>
  void answer(Reply<T>& r, T value);
  // The current state's entry work is done: commands that waited for it are handled now.
  void settled();

  // Runs `work` on a task of its own; its result goes to `deliver` on this task while `ticket`
  // is live, else to `leftover` (which cleans up what the result holds).
  template <typename T>
  void run(const char* label, TicketPtr ticket, std::function<T()> work,
           std::function<void(T)> deliver, std::function<void(T)> leftover = {});
  // The same on a session's lane, after what is queued there.
  template <typename T>
  void onLane(const std::shared_ptr<core::SerialTasks>& lane, TicketPtr ticket,
              std::function<T()> work, std::function<void(T)> deliver,
              std::function<void(T)> leftover = {});
  // An outcome posted by a task: `deliver` while `ticket` is live, else `leftover`.
  void postOutcome(TicketPtr ticket, std::function<void()> deliver,
                   std::function<void()> leftover = {});
  // Calls `deliver` after `d` on the engine's clock, unless `ticket` is voided first.
  void after(const char* label, core::Duration d, TicketPtr ticket, std::function<void()> deliver);
  // Starts a task counted for the engine's end.
  void go(const char* label, std::function<void()> body);
  // A lane for a new attempt's (and then its session's) system work, counted likewise.
  std::shared_ptr<core::SerialTasks> newLane(const char* label) {
    return core::SerialTasks::Make(label, tasks_);
  }

  // The adapters that count as the engine's own for the network watcher.
  void ownAdapter(const std::shared_ptr<Device>& dev);     // any task
  void disownAdapter(const std::shared_ptr<Device>& dev);  // any task

  // ---- Session parts, on the lifecycle's task. ----
  // Removes the session from the system on its lane, in the teardown's order (after a
  // disconnect frame when `goodbye`), then calls `then` while `ticket` is live.
  void retireSession(TicketPtr ticket, bool goodbye, std::function<void()> then);
  // Calls `then` once the teardown of an earlier session has finished (at once when none
  // runs).
  void afterRetiring(TicketPtr ticket, std::function<void()> then);
  // Stops the current transport on the session's lane, after `prelude`; the adapter, routes
  // and filters stay.
  void stopTransport(TicketPtr ticket, std::function<void()> prelude, std::function<void()> then);
  // Puts `session`'s stream under the session as its transport, records it in the snapshot
  // (not published) and starts the QUIC attempt the profile allows.
  void startTransport(Established session, const connCreds& creds);
  // The filter set for `resolvers` on the session's lane; records Firewall and fwDNS (a failed
  // rebuild keeps the record of the set still in force), then calls `then`, or `orElse` when
  // `ticket` went void meanwhile.
  void applyFirewall(TicketPtr ticket, std::vector<core::IPAddr> resolvers,
                     std::function<void()> then, std::function<void()> orElse = {});
  // Records in the snapshot and the context what a DNS choice decided.
  void recordDNS(const DNSChoice& c);
  // Records the outcome of a filter set built for `resolvers`.
  void recordFirewall(const std::string& status, std::vector<core::IPAddr> resolvers);

  // ---- Timings and parts that tests replace, on the lifecycle's task. ----
  void setRecovery(RecoveryOptions options);
  void setQuic(QuicOptions options) { quic_ = std::move(options); }

 private:
  struct Posted {
    TicketPtr ticket;
    std::function<void()> deliver, leftover;
  };
  using Item = std::variant<Command, Posted>;

  // Work that posts its result as an outcome for `ticket` once it has run.
  template <typename T>
  std::function<void()> thenPost(TicketPtr ticket, std::function<T()> work,
                                 std::function<void(T)> deliver, std::function<void(T)> leftover);
  void loop();
  void dispatch(Command& c);
  void handleSetting(Command& c);
  bool needsSettledState(const Command& c) const;
  void shutdown();

  // QUIC (quic_path.cc).
  void launchQUIC(const QuicInputs& in);
  // One attempt; `retry` when the schedule of retries started it.
  void startQUIC(const QuicInputs& in, bool retry);
  void quicEnded(const QuicInputs& in, const QuicOutcome& out, bool retry);
  // `spent`: of the delay, the time that has passed since the revert.
  void scheduleQUICRetry(const QuicInputs& in, core::Duration upFor, core::Duration spent);
  // Asks this task from the QUIC path's task and waits: `f`'s answer while `ticket` is live,
  // else false.
  bool ask(const TicketPtr& ticket, std::function<bool()> f);

  // Settings (policy.cc).
  void setBlockAds(SetBlockAdsCmd& c);
  void setAllowLAN(SetAllowLANCmd& c);

  const std::unique_ptr<Dialer> dialer_;
  const Config cfg_;
  const PumpTimings timings_;
  const Platform platform_;

  Context ctx_;
  std::unique_ptr<StateBase> state_;
  // The states left while handling the current item, alive until their handlers have returned.
  std::vector<std::unique_ptr<StateBase>> retired_;
  std::deque<Command> deferred_;        // waiting for the current state to settle
  QuicOptions quic_;
  bool ended_ = false;                  // the engine is going away

  std::mutex mu_;
  engine::Snapshot snapshot_;                    // guarded by mu_: the last copy of ctx_.snap
  std::vector<std::shared_ptr<Device>> adapters_;  // guarded by mu_
  RecoveryOptions recovery_;                     // guarded by mu_; written on this task only

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Item> queue_;  // guarded by queueMu_
  bool stopLoop_ = false;   // guarded by queueMu_

  core::WaitGroup tasks_;  // every task that may post to the queue
  Notifier notifier_;
  std::thread owner_;

  friend class testing::EngineTestPeer;
};

// ---- templates ----

template <typename T, typename Cmd>
T Lifecycle::Call(Cmd cmd) {
  cmd.reply.direct = notifier_.OnThisTask();
  auto answered = cmd.reply.promise->get_future();
  Post(std::move(cmd));
  return answered.get();
}

template <typename T>
void Lifecycle::answer(Reply<T>& r, T value) {
  if (r.direct) {
    r.promise->set_value(std::move(value));
    return;
  }
  notifier_.Then([p = r.promise, v = std::move(value)]() mutable { p->set_value(std::move(v)); });
}

template <typename T>
std::function<void()> Lifecycle::thenPost(TicketPtr ticket, std::function<T()> work,
                                          std::function<void(T)> deliver,
                                          std::function<void(T)> leftover) {
  return [this, ticket = std::move(ticket), work = std::move(work), deliver = std::move(deliver),
          leftover = std::move(leftover)] {
    auto result = std::make_shared<T>(work());
    postOutcome(
        ticket, [deliver, result] { deliver(std::move(*result)); },
        [leftover, result] {
          if (leftover) leftover(std::move(*result));
        });
  };
}

template <typename T>
void Lifecycle::run(const char* label, TicketPtr ticket, std::function<T()> work,
                    std::function<void(T)> deliver, std::function<void(T)> leftover) {
  go(label, thenPost<T>(std::move(ticket), std::move(work), std::move(deliver),
                        std::move(leftover)));
}

template <typename T>
void Lifecycle::onLane(const std::shared_ptr<core::SerialTasks>& lane, TicketPtr ticket,
                       std::function<T()> work, std::function<void(T)> deliver,
                       std::function<void(T)> leftover) {
  lane->Post(thenPost<T>(std::move(ticket), std::move(work), std::move(deliver),
                         std::move(leftover)));
}

}  // namespace hushway::engine
