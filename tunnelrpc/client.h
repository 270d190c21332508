// The desktop application's side of the control channel: it makes the engine inside the
// service look like a local one. Each operation becomes a request on the connection; the
// engine's state comes only from the service's events and is kept locally, so Snapshot()
// never touches the service. When the connection is lost the client reports a
// "service_down" state, keeps reconnecting in the background and, once back, re-sends the
// settings the application had made.
//
// Time-outs, the attach wait and the reconnection backoff run on the given clock. The update
// callback runs on the client's read task, never under its lock, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/stop_signal.h"
#include "core/wait_group.h"
#include "engine/net/conn.h"
#include "engine/control.h"
#include "tunnelrpc/protocol.h"

namespace hushway::tunnelrpc {

// "Hushway service is not running", kind kServiceNotRunning: no connection, or the request
// could not be written.
core::Error ErrServiceNotRunning();
// "Hushway service refused this executable (not the installed copy)", kind kServiceRefused.
core::Error ErrServiceRefused();

inline constexpr core::Duration kAttachWait = std::chrono::seconds(3);
inline constexpr core::Duration kFirstBackoff = std::chrono::milliseconds(500);
// A failed dial doubles the wait while it is below 5 s (so it tops out at 8 s); a refusal
// doubles it while below 30 s (32 s). Both act on the same wait.
inline constexpr core::Duration kDialBackoffBelow = std::chrono::seconds(5);
inline constexpr core::Duration kRefusedBackoffBelow = std::chrono::seconds(30);
inline constexpr core::Duration kCallTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kDisconnectTimeout = std::chrono::seconds(90);
inline constexpr core::Duration kSwitchServerTimeout = std::chrono::seconds(30);
inline constexpr core::Duration kReplayTimeout = std::chrono::seconds(10);
inline constexpr core::Duration kClientWriteTimeout = std::chrono::seconds(10);

class Client final : public engine::Control {
 public:
  using DialFunc = std::function<core::Result<std::unique_ptr<net::Conn>>()>;

  // Dials once and attaches. A dial error comes back unchanged; a service that closes the
  // connection before sending anything has refused this executable: ErrServiceRefused().
  // No retry here. `clock` must outlive the client.
  static core::Result<std::unique_ptr<Client>> Dial(DialFunc dial,
                                                    core::Clock& clock = core::SystemClock());
  // Closes, then waits for the client's tasks; not to be called from the update callback.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stops reconnection and callbacks and closes the current connection, if any.
  void Close();

  // Whether the service has sent its state since Dial. Until it has, Snapshot returns the
  // initial "disconnected", which says nothing about the service.
  bool HasState();

  core::Status Connect(const std::string& server, const std::string& user, const std::string& pass,
                       const std::string& tier, const std::string& proto) override;
  void Disconnect() override;
  void Renew() override;
  void RenewWith(const std::string& user, const std::string& pass,
                 const std::string& tier) override;
  bool Retry(const std::string& user, const std::string& pass) override;
  void SetAllowLAN(bool on) override;
  void SetBlockAds(bool on) override;
  void SetDNS(const std::vector<core::IPAddr>& resolvers) override;
  void SetDebug(bool on) override;
  void SetIdentity(const std::string& pub, const std::string& dh) override;
  void SetOnUpdate(engine::Observer fn) override;
  void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) override;
  void SetTier(const std::string& tier) override;
  engine::Snapshot Snapshot() override;
  core::Status SwitchServer(const std::string& host) override;

 private:
  // How an attach ended: a first line came (attached), the connection closed before any
  // line (refused), or the wait ran out with the connection still up (attached, slow).
  enum class Attach { kFirstLine, kRefused, kSilent };
  class attachSignal;
  class replySlot;
  using Raw = std::optional<std::string>;  // compact JSON text

  Client(DialFunc dial, core::Clock& clock);

  Attach attach(std::shared_ptr<net::Conn> conn);
  void readLoop(const std::shared_ptr<net::Conn>& conn, const std::shared_ptr<attachSignal>& first);
  void deliver(const engine::Snapshot& s);
  void settle(response r);
  void lost(const std::shared_ptr<net::Conn>& conn, bool attached);
  void reconnect();
  void replaySettings();
  core::Result<Raw> callRaw(std::string_view method, Raw arg, core::Duration timeout);
  core::Result<Raw> call(std::string_view method, const core::json::OrderedJson& arg,
                         core::Duration timeout);
  void setting(std::string_view method, const core::json::OrderedJson& value);
  void spawn(std::string label, std::function<void()> body);

  const DialFunc dial_;
  core::Clock& clock_;

  std::mutex writeMu_;  // one request on the wire at a time; never taken with mu_ held
  std::mutex mu_;
  std::shared_ptr<net::Conn> conn_;                              // guarded by mu_
  std::uint64_t nextID_ = 0;                                     // guarded by mu_
  std::map<std::uint64_t, std::shared_ptr<replySlot>> pending_;  // guarded by mu_
  std::function<void(const engine::Snapshot&)> onUpdate_;        // guarded by mu_
  engine::Snapshot last_;                                        // guarded by mu_
  std::map<std::string, std::string, std::less<>> replay_;       // guarded by mu_
  bool closed_ = false;                                          // guarded by mu_
  bool heard_ = false;                                           // guarded by mu_

  core::StopSignal closing_;  // raised by Close; wakes the reconnection wait
  core::WaitGroup tasks_;     // read and reconnection tasks
};

}  // namespace hushway::tunnelrpc
