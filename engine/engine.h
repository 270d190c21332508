// The tunnel engine: one object per process that owns a VPN session with a gateway (the
// gateway stream, the virtual adapter, the router and the tasks that move packets) and tells
// the rest of the system about it only through Snapshot records, published to one observer
// after every change and once per stats tick while connected.
//
// The class is spread over files by concept: engine.cc holds the state, its setters and
// publishing; pump.cc the packet tasks; the session lifecycle, drop recovery, resolver and
// kill-switch policy and the QUIC path each have a file of their own.
//
// Locking: mu_ guards every field except rx_, tx_, wg_ and devWg_ (and the constants set at
// construction). No member calls the observer, the dialer, the device, the router, a stream or
// a stop callable while holding mu_: it copies what it needs, releases mu_, then calls out.
// So the observer never runs under the lock and may call back into the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"
#include "core/one_shot_timer.h"
#include "core/signal_queue.h"
#include "core/stop_signal.h"
#include "core/wait_group.h"
#include "engine/conn_creds.h"
#include "engine/dialer.h"
#include "engine/interfaces.h"
#include "engine/negotiate.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/conn.h"
#include "engine/network_listener.h"
#include "engine/pump.h"
#include "engine/quic_path.h"
#include "engine/snapshot.h"

namespace hushway::engine {

// Receives every published Snapshot. It runs on whichever task published, possibly on several
// threads at once, and must not assume it sees every intermediate state.
using Observer = std::function<void(const Snapshot&)>;

// How the engine makes the system parts of a session. The program fills these from its
// platform layer; the engine itself stays free of any operating system.
using DeviceFactory =
    std::function<core::Result<std::unique_ptr<Device>>(const std::string& name, std::int64_t mtu)>;
using RouterFactory = std::function<std::unique_ptr<Router>()>;
struct Platform {
  DeviceFactory newDevice;  // creates the virtual adapter
  RouterFactory newRouter;  // a fresh router, nothing changed until Configure
};

// What a session that the gateway accepted brings: the tunnel stream with the reader that read
// its answers (it may already hold the first frames), the token and the pushed settings.
struct Established {
  GatewayStream stream;
  std::string token;
  Profile profile;
  TunnelConfig config;
};

// True when both lists hold the same addresses in the same order.
bool sameIPs(const std::vector<core::IPAddr>& a, const std::vector<core::IPAddr>& b);

// Time and limits of drop recovery. Tests drive the clock and shorten the limits; the
// defaults are the real values.
struct RecoveryOptions {
  core::Clock* clock = nullptr;  // null: the system clock; must outlive the engine's tasks
  // The wait before an attempt, given the backoff ceiling; empty: uniform in [0, ceiling].
  std::function<core::Duration(core::Duration ceiling)> jitter;
  core::Duration debounce = std::chrono::milliseconds(1500);  // of network changes
  core::Duration probe = std::chrono::seconds(6);             // a probed tunnel must answer
  core::Duration resolveLimit = std::chrono::seconds(6);      // SwitchServer's name lookup
};

// Process-wide: debug log lines ("[dbg] ...") on or off.
void SetDebug(bool on);

class Engine final : public NetworkListener {
 public:
  // `dialer` opens gateway streams for the life of the engine; null only in tests that never
  // dial. `cfg` holds the TLS options of the QUIC path.
  explicit Engine(std::unique_ptr<Dialer> dialer, Config cfg = {}, PumpTimings timings = {},
                  Platform platform = {});
  // Waits for the engine's tasks; stop the session first (their streams and adapter closed),
  // or this waits for them to end by themselves.
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A copy of the published state.
  engine::Snapshot Snapshot();
  // Replaces the one observer; it is not called at once.
  void SetOnUpdate(Observer observer);
  // Sets the account tier and publishes.
  void SetTier(const std::string& tier);
  // Stores the reconnect policy; publishes nothing. A budget of zero or less means the default.
  void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch);

  // Brings a session up on the caller's thread; fails with "already <state>" while one is up
  // or coming up, and with "cancelled" when Disconnect or a newer Connect overtook it.
  core::Status Connect(const std::string& server, const std::string& user,
                       const std::string& pass, const std::string& tier,
                       const std::string& proto);
  // The next Connect first tries to resume `token` (a session signed in elsewhere, on the
  // web say) and logs in with its credentials only when the gateway refuses it. Secret.
  void SetResumeToken(std::string token);
  // Ends the session (or the attempt under way) and publishes "disconnected".
  void Disconnect();
  // Resolvers the user chose; empty means the gateway's. Used from the next session on.
  void SetDNS(std::vector<core::IPAddr> resolvers);
  // Ad-filtering resolvers on or off; a live session switches at once. Publishes.
  void SetBlockAds(bool on);
  // Whether the kill switch lets the local network through; a filter set in force is rebuilt.
  void SetAllowLAN(bool allow);

  // ---- Drop recovery (recovery.cc). ----
  // Logs in afresh on a new transport; the adapter, routes and filters stay. Only while
  // "connected"; otherwise nothing happens.
  void Renew();
  // Renew with new credentials, which are kept even when there is nothing to renew.
  void RenewWith(const std::string& user, const std::string& pass, const std::string& tier);
  // Ends a kill-switch hold by reconnecting; false when there is no hold to end.
  bool Retry(const std::string& user, const std::string& pass);
  // Moves the session to `server`; fails with "can't resolve <name>" (the session stays)
  // or "not connected".
  core::Status SwitchServer(const std::string& server);
  // From the network watcher: arms the 1.5-second debounce unless an action is pending.
  void NetworkChanged(const std::string& reason) override;
  bool OwnsInterface(std::uint64_t luid) override;
  // False for an empty name; otherwise an exact, case-sensitive match of the adapter's name.
  bool OwnsInterfaceName(const std::string& name);

  // ---- Internal operations: the engine's own files and its tests call these. ----

  void setRecovery(RecoveryOptions options);
  // The reconnect task's body for the session of `generation`.
  void reconnectLoop(const std::string& reason, std::uint64_t generation);
  void giveUp(const std::string& message, const std::string& reason, std::uint64_t generation);
  // Stops and removes the transport of the session of `generation` only; adapter, router and
  // upstream task stay. Nothing happens when that session is gone or being torn down.
  void softStopTransport(std::uint64_t generation);
  // What stops the current transport, taken out under mu_ for the caller to use outside it.
  struct TransportStop {
    std::shared_ptr<core::StopSignal> stop;
    std::shared_ptr<net::Conn> conn;
    std::shared_ptr<quicCloser> quicStop;
  };
  TransportStop takeTransportLocked();
  // Records in the snapshot a tunnel of `config` that came up over the TLS stream to
  // `serverIP`; the caller holds mu_.
  void recordConnectedLocked(const TunnelConfig& config,
                             const std::optional<core::IPAddr>& serverIP);
  // Puts a new transport under the existing adapter; false when the session of `generation`
  // is gone (the caller closes the stream).
  bool reattachTransport(std::shared_ptr<net::Conn> stream,
                         std::unique_ptr<net::BufferedReader> reader, const Established& session,
                         const connCreds& creds, std::uint64_t generation);
  // The debounced action: wake the reconnect loop, or probe a connected tunnel.
  void onNetworkChange(const std::string& reason);

  // Dials, resumes `token` when there is one or logs in with `creds`, and opens the tunnel.
  // The token it came up with is kept only by whoever installs the result (a late attempt's
  // token never replaces the session's).
  core::Result<Established> establishSession(const std::string& token, const connCreds& creds);
  // Opens the tunnel with an existing token, without logging in.
  core::Result<Established> resumeSession(const std::string& token, const connCreds& creds);
  // Removes the session's transport, router and adapter and waits for the tasks. Teardowns run
  // one at a time: a call while another runs waits for it and then has nothing left to do.
  // With `generation`, only the session of that generation is torn down (a late drop handler
  // must not end a newer session). Publishes nothing.
  void fullTeardown(std::optional<std::uint64_t> generation = std::nullopt);
  // The attempt of generation `generation` is still wanted.
  bool wanted(std::uint64_t generation);
  // The resolvers for a session: filtered when ad-blocking has some, else the user's, else
  // the pushed ones. Records them and AdBlock; publishes nothing.
  std::vector<core::IPAddr> dnsFor(const std::vector<core::IPAddr>& pushed,
                                   const Profile& profile);
  // dnsFor in two steps, so that an attempt that turns out to be overtaken records nothing:
  // the choice, and its record (with mu_ held).
  struct DNSChoice {
    std::vector<core::IPAddr> resolvers, pushed, filtered;
    std::string adBlock;
  };
  DNSChoice chooseDNS(const std::vector<core::IPAddr>& pushed, const Profile& profile);
  void recordDNSLocked(const DNSChoice& choice);
  // Tells, with mu_ held, whether the caller's router still belongs to a live session.
  using RouterOwned = std::function<bool()>;
  // Installs the filter set for `resolvers` when the router can, and records Firewall; does
  // nothing once `owned` says the router is no longer the session's (torn down, cancelled).
  void applyFirewall(const std::shared_ptr<Router>& router,
                     const std::vector<core::IPAddr>& resolvers, const RouterOwned& owned);
  std::vector<core::IPAddr> firewallDNS();
  // ---- QUIC datagram path (quic_path.cc). ----
  // Starts the datagram path when the session may use one; returns at once.
  void launchQUIC(const std::string& host, const std::string& sni, const std::string& token,
                  const std::string& proto, const Profile& profile,
                  std::optional<core::IPAddr> server);
  void setQUIC(QuicOptions options);
  // What one attempt works with, handed on to its retries. `stop` is the stop signal of the
  // transport it was launched for: once raised, that transport and its path are over.
  struct QuicAttempt {
    std::string host, sni, token, proto;
    Profile profile;
    std::optional<core::IPAddr> server;
    std::shared_ptr<core::StopSignal> stop;
  };
  // One attempt; when the path comes up it stays in the caller's task as the downlink loop.
  void tryQUIC(const QuicAttempt& attempt);
  // Sixteen probe datagrams; true once half of them came back.
  bool quicProbe(quicConn& conn);

  // Sets State, Error and Reason together (an empty text clears its field) and publishes.
  void setStateReason(const std::string& state, const std::string& error,
                      const std::string& reason);
  // Publishes the current snapshot.
  void emit();
  // Sets Protocol ("TCP" or "UDP") and publishes.
  void setProtocol(const std::string& protocol);
  // Sets Blocking; the caller publishes right after with setStateReason.
  void setBlocking(bool blocking);

  void setUplink(std::shared_ptr<uplink> u);
  // Makes `next` the active uplink only while `failed` still is; false when another task has
  // changed the uplink meanwhile (a soft stop, a revert).
  bool replaceUplink(const std::shared_ptr<uplink>& failed, std::shared_ptr<uplink> next);
  std::shared_ptr<uplink> getUplink();
  // The uplink over the current TLS stream, kept as the standby while QUIC carries traffic.
  std::shared_ptr<uplink> tcpStandby();

  std::string getLastToken();
  connCreds getCreds();

  // Starts the data path of one gateway stream: installs its uplink and control-frame sender
  // and starts the downstream task, which reads frames through `reader` (it may already hold
  // the first frames) and writes packets to `dev`, until `stop` is raised or the stream fails.
  // False, with nothing started, when `stop` was raised already (a teardown came first).
  [[nodiscard]] bool runTunnel(std::shared_ptr<net::Conn> stream, std::unique_ptr<net::BufferedReader> reader,
                 std::shared_ptr<Device> dev, std::shared_ptr<core::StopSignal> stop);
  // Starts the upstream task on `dev` unless it already runs. It outlives transports and
  // ends when the adapter is closed.
  void startUpstream(std::shared_ptr<Device> dev);
  // The upstream task's body: packets from the adapter to the active uplink.
  void deviceReadLoop(Device& dev);
  // Waits for a packet, then takes whatever else is queued, into `batch`. False once the
  // adapter is closed.
  bool readPackets(Device& dev, FrameBatch& batch);
  // Starts the stats task of the current transport; it ends when `stop` is raised.
  void startStats(std::shared_ptr<core::StopSignal> stop);
  // Reports that the transport failed ("connection lost", "disconnected by server",
  // "tunnel write"). Reports that arrive while no session is up, or while one is being
  // stopped or rebuilt, are ignored.
  void onDrop(const std::string& cause);

 private:
  void downstream(net::Conn& stream, net::BufferedReader& reader, Device& dev,
                  core::StopSignal& stop, const ControlSender& sendCtl);
  void statsLoop(core::StopSignal& stop);
  // When QUIC carries the traffic, the TCP stream is only the standby: its death is not a
  // drop. Clears the standby and closes `stream` in that case and reports true.
  bool tcpStandbyDied(net::Conn& stream);
  // Copies the snapshot and observer, releases `lock`, then calls the observer.
  void publish(std::unique_lock<std::mutex>& lock);
  // Connect's second half: adapter, router, firewall and tasks for an accepted session.
  core::Status installSession(std::uint64_t generation, Established session,
                              const connCreds& creds);
  // Sends a disconnect frame on a stream that never carried traffic and closes it.
  static void abandonStream(net::Conn& stream);
  // Removes a router's routes, resolvers and filters, never in the middle of a filter rebuild.
  void teardownRouter(Router& router);
  // Publishes "connected" for a session just installed, then runs a network change that came
  // while it was connecting.
  void announceConnected();
  // Recovery helpers; the first three need mu_ held.
  bool reconnectBusy() const;
  std::uint64_t beginReconnect();
  bool current(std::uint64_t generation) const;
  bool stillWanted(std::uint64_t generation);
  void startReconnect(const std::string& reason, std::uint64_t generation);
  // Publishes "error" unless the session of `generation` was ended or replaced.
  void finish(std::uint64_t generation, const std::string& error, const std::string& reason,
              bool blocking);
  void refreshServerRoute(const char* area);
  // QUIC helpers (quic_path.cc).
  void startQUIC(QuicAttempt attempt);
  // Packets up by `up`, and Protocol "UDP", unless the attempt's transport has stopped.
  bool activateQUIC(const QuicAttempt& attempt, std::shared_ptr<uplink> up);
  void quicDownlink(const QuicAttempt& attempt, quicConn& conn,
                    const std::shared_ptr<quicUplink>& up, Device& dev, core::Clock& clock,
                    core::TimePoint activated);
  void revertToTCP(const QuicAttempt& attempt, const std::shared_ptr<quicUplink>& up,
                   core::Duration upFor, const std::string& message);
  void scheduleQUICRetry(const QuicAttempt& attempt, core::Duration upFor);

  // Set at construction, never changed: read without the lock.
  const Config cfg_;
  const std::unique_ptr<Dialer> dialer_;
  const PumpTimings timings_;
  const Platform platform_;

  std::mutex mu_;  // the engine lock
  std::condition_variable teardownDone_;  // with mu_: stopping_ went back to false
  // Serialises whole disable-and-enable pairs of the firewall. It is held while the router is
  // called (the point of it), but never together with mu_.
  std::mutex fwMu_;

  // All of these are guarded by mu_.
  engine::Snapshot snap_;           // the published state
  Observer onUpd_;                  // may be empty
  std::shared_ptr<net::Conn> conn_;  // the current gateway TLS stream
  std::shared_ptr<Device> dev_;      // the virtual adapter; survives reconnects
  std::shared_ptr<Router> router_;   // routes, resolvers, firewall; survives reconnects
  std::shared_ptr<Device> attemptDev_;  // the adapter a Connect is setting up, until installed
  std::shared_ptr<uplink> up_;       // carries packets read from the adapter now
  std::shared_ptr<uplink> tcpUp_;    // over the current TLS stream; standby while up_ is QUIC
  std::shared_ptr<core::StopSignal> stop_;  // stops the current transport's tasks
  bool stopping_ = false;                   // a full teardown is running
  std::shared_ptr<quicCloser> quicStop_;    // shuts the QUIC path down
  int quicRetries_ = 0;
  ControlSender sendCtl_;                   // control frames on the current stream
  bool devReading_ = false;                 // the upstream task is running
  bool reconnectOn_ = false;                // policy: reconnect after a drop
  core::Duration reconnectMax_{0};          // policy: reconnect budget; <= 0 means default
  bool killSwitchOn_ = false;               // policy: hold traffic when recovery fails
  bool allowLAN_ = true;                    // the kill switch lets the local network through
  std::vector<core::IPAddr> fwDNS_;         // resolvers the firewall was last set up for
  bool blockAds_ = false;                   // the user wants ad-filtering resolvers
  std::vector<core::IPAddr> pushedDNS_;     // resolvers the gateway pushed
  std::vector<core::IPAddr> filteredDNS_;   // ad-filtering resolvers of the profile
  std::vector<core::IPAddr> dnsOverride_;   // resolvers the user chose
  connCreds cr_;
  std::string lastToken_;                   // session token of the last successful login
  std::string resumeToken_;                 // tried by the next Connect, then forgotten
  bool userStop_ = false;                   // the user asked to stop
  bool reconnecting_ = false;               // a reconnect loop owns the transport
  std::uint64_t gen_ = 0;                   // bumped by Connect and Disconnect
  std::shared_ptr<core::OneShotTimer> netKick_;  // pending debounced network-change action
  std::optional<std::string> netPending_;  // a change that came while connecting: its reason
  std::shared_ptr<core::SignalQueue> wake_;      // wakes the running reconnect loop early
  std::uint64_t reconnectGen_ = 0;  // the generation whose loop set reconnecting_
  RecoveryOptions recovery_;
  QuicOptions quic_;

  // Not guarded by mu_.
  core::WaitGroup wg_;     // the downstream and stats tasks of the current transport
  core::WaitGroup devWg_;  // the upstream task
  core::WaitGroup tasks_;  // reconnect, drop-handling, debounce and QUIC tasks
  std::atomic<std::uint64_t> rx_{0};  // bytes written to the adapter; reset per transport
  std::atomic<std::uint64_t> tx_{0};  // bytes sent to the gateway; reset per transport
};

}  // namespace hushway::engine
