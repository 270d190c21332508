// The session's states, one class each, in one file each (state_*.cc). Entering a state does
// its side effects (stopping a transport, tearing a session down, dialling); each state answers
// every command and report, and moves on only through Lifecycle::moveTo. What outlives a state
// is in the lifecycle's Context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/lifecycle.h"
#include "engine/stoppable_dialer.h"
#include "engine/ticket.h"
#include "engine/transitions.h"

namespace hushway::engine {

class StateBase {
 public:
  explicit StateBase(Lifecycle& lc) : lc_(lc) {}
  virtual ~StateBase() = default;

  virtual State state() const = 0;
  // Entry side effects; work they start reports back later.
  virtual void enter() = 0;
  // Lets go of the state's work: its tickets are voided, so late outcomes go to their
  // leftover handlers.
  virtual void exit() = 0;
  // Entry work still under way: Connect, Renew, Retry and SwitchServer wait until it is done.
  virtual bool busy() const { return false; }

  virtual void onConnect(ConnectCmd& c) = 0;
  virtual void onDisconnect(DisconnectCmd& c) = 0;
  virtual void onRenew(RenewCmd& c) = 0;
  virtual void onRetry(RetryCmd& c) = 0;
  virtual void onSwitchServer(SwitchServerCmd& c) = 0;
  // The current transport failed ("connection lost", "disconnected by server", "tunnel write").
  virtual void onDrop(const std::string& cause) = 0;
  // The computer's network changed (after the debounce).
  virtual void onNetworkChange(const std::string& reason) = 0;

 protected:
  Context& ctx() { return lc_.ctx(); }
  Lifecycle& lc_;
};

// No session. Entered by Disconnect (after a teardown of what there was, each waiting
// Disconnect gets its "disconnected"), and at the start.
class Disconnected final : public StateBase {
 public:
  Disconnected(Lifecycle& lc, std::vector<Reply<Done>> waiting);
  State state() const override { return State::kDisconnected; }
  void enter() override;
  void exit() override;
  bool busy() const override { return busy_; }
  void onConnect(ConnectCmd& c) override;
  void onDisconnect(DisconnectCmd& c) override;
  void onRenew(RenewCmd& c) override;
  void onRetry(RetryCmd& c) override;
  void onSwitchServer(SwitchServerCmd& c) override;
  void onDrop(const std::string& cause) override;
  void onNetworkChange(const std::string& reason) override;

 private:
  void settle();

  std::vector<Reply<Done>> waiting_;
  bool busy_ = true;
  TicketPtr ticket_ = NewTicket();
};

// Connect's attempt: dial and log in, adapter, routes, filters, in that order, each step on the
// attempt's own lane. Left by Disconnect, the attempt removes what it built and its Connect
// answers "cancelled".
class Connecting final : public StateBase {
 public:
  Connecting(Lifecycle& lc, ConnectCmd cmd);
  State state() const override { return State::kConnecting; }
  void enter() override;
  void exit() override;
  void onConnect(ConnectCmd& c) override;
  void onDisconnect(DisconnectCmd& c) override;
  void onRenew(RenewCmd& c) override;
  void onRetry(RetryCmd& c) override;
  void onSwitchServer(SwitchServerCmd& c) override;
  void onDrop(const std::string& cause) override;
  void onNetworkChange(const std::string& reason) override;

  // What the attempt has built so far: written by its lane's steps, read by this state when a
  // step's outcome arrives and by the cleanup (on the lane) once the state has let go.
  struct Attempt {
    std::shared_ptr<core::SerialTasks> lane;
    // The attempt's streams, cut off when the state lets go during the dial and login.
    std::shared_ptr<StoppableDialer> dialer;
    std::optional<Established> session;
    std::shared_ptr<Device> dev;
    std::shared_ptr<Router> router;
  };

 private:
  // The steps, in running order.
  void dial();
  void dialled(core::Status st);
  void adapterMade(core::Status made);
  void configured(core::Status st);
  void install();
  void fail(const core::Error& e, const std::string& reason);

  ConnectCmd cmd_;
  bool handedOver_ = false;  // installed as a session, or failed: nothing left to clean up
  std::string token_;  // a token to resume instead of logging in
  std::shared_ptr<Attempt> attempt_ = std::make_shared<Attempt>();
  DNSChoice dns_;
  std::optional<std::string> change_;  // a network change that came meanwhile: its reason
  TicketPtr ticket_ = NewTicket();
};

// Packets flow. Entered with the transport that brought the session up (or back).
class Connected final : public StateBase {
 public:
  // `reattached`: a reconnect came back (the error clears, the endpoint follows the
  // credentials, and "reconnected" is logged).
  Connected(Lifecycle& lc, Established session, connCreds creds, bool reattached,
            std::optional<std::string> change);
  State state() const override { return State::kConnected; }
  void enter() override;
  void exit() override {}
  void onConnect(ConnectCmd& c) override;
  void onDisconnect(DisconnectCmd& c) override;
  void onRenew(RenewCmd& c) override;
  void onRetry(RetryCmd& c) override;
  void onSwitchServer(SwitchServerCmd& c) override;
  void onDrop(const std::string& cause) override;
  void onNetworkChange(const std::string& reason) override;

 private:
  std::optional<Established> session_;  // handed to the transport on entry
  connCreds creds_;
  bool reattached_;
  std::optional<std::string> change_;
};

// The transport was lost or is being replaced: it is stopped (after the prelude), then new
// ones are dialled with backoff within the budget while the adapter, routes and filters stay.
class Reconnecting final : public StateBase {
 public:
  struct Start {
    std::string reason = {};  // "connection lost", "renewing session", "retrying", ...
    bool goodbye = false;                      // a disconnect frame before the stop
    std::optional<core::IPAddr> serverRoute = {};   // the host route moves here first
    std::optional<Reply<core::Status>> reply = {};  // SwitchServer's, answered once under way
  };
  Reconnecting(Lifecycle& lc, Start start);
  State state() const override { return State::kReconnecting; }
  void enter() override;
  void exit() override;
  void onConnect(ConnectCmd& c) override;
  void onDisconnect(DisconnectCmd& c) override;
  void onRenew(RenewCmd& c) override;
  void onRetry(RetryCmd& c) override;
  void onSwitchServer(SwitchServerCmd& c) override;
  void onDrop(const std::string& cause) override;
  void onNetworkChange(const std::string& reason) override;

 private:
  enum class Step { kStop, kWait, kAttempt, kReattach };
  void stopped();
  void wait();
  void waited(bool woken);
  void attempt();
  void dialled(core::Result<Established> result);
  void reattach(Established session);
  void giveUp(const std::string& message, const std::string& reason);

  Start start_;
  Step step_ = Step::kStop;
  connCreds creds_;  // the whole loop works from this copy
  core::TimePoint deadline_{};
  core::Duration ceiling_{};
  bool wake_ = false;  // a network change came while no wait ran: the next one ends at once
  TicketPtr ticket_ = NewTicket();
  TicketPtr waitTicket_;  // the backoff wait under way
  // The attempt under way's streams, cut off when the state lets go.
  std::shared_ptr<StoppableDialer> attemptDialer_;
};

// The last attempt failed or the session was lost for good. With the kill switch holding
// (`hold`), adapter, routes and filters stay and Blocking is set; otherwise the session is
// torn down first. "error" is published once that is done.
class Error final : public StateBase {
 public:
  enum class Kind { kAttemptFailed, kTornDown, kHold };
  Error(Lifecycle& lc, std::string message, std::string reason, Kind kind);
  State state() const override { return State::kError; }
  void enter() override;
  void exit() override;
  bool busy() const override { return busy_; }
  void onConnect(ConnectCmd& c) override;
  void onDisconnect(DisconnectCmd& c) override;
  void onRenew(RenewCmd& c) override;
  void onRetry(RetryCmd& c) override;
  void onSwitchServer(SwitchServerCmd& c) override;
  void onDrop(const std::string& cause) override;
  void onNetworkChange(const std::string& reason) override;

 private:
  void settle();

  std::string message_, reason_;
  Kind kind_;
  bool busy_ = true;
  TicketPtr ticket_ = NewTicket();
};

// The kill-switch text that follows a message while traffic is held.
inline constexpr const char* kBlockedSuffix = " — traffic blocked (kill switch)";

}  // namespace hushway::engine
