// A tunnel engine for tests of the control channel: it records every operation as a line of
// text ("SetDNS(1.1.1.1,2001:db8::53)"), answers with values the test sets, can hold
// Connect and Disconnect until the test lets them return, and publishes snapshots on demand
// through the registered update callback, as the real engine does on a state change.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnelrpc/engine.h"

namespace hushway::testing {

class FakeTunnelEngine final : public tunnelrpc::Engine {
 public:
  // What the engine answers.
  void SetRetryAnswer(bool ok) {
    with_lock([&] { retry_answer_ = ok; });
  }
  void SetSwitchError(std::string text) {
    with_lock([&] { switch_error_ = std::move(text); });
  }
  void SetState(engine::Snapshot s) {
    with_lock([&] { state_ = std::move(s); });
  }
  // While held, Connect or Disconnect records its call and then waits for Release.
  void HoldConnect() {
    with_lock([&] { hold_connect_ = true; });
  }
  void HoldDisconnect() {
    with_lock([&] { hold_disconnect_ = true; });
  }
  void Release() {
    with_lock([&] { hold_connect_ = hold_disconnect_ = false; });
  }

  // Calls the update callback as a state change would.
  void Publish(const engine::Snapshot& s) {
    std::function<void(const engine::Snapshot&)> cb;
    with_lock([&] {
      state_ = s;
      cb = on_update_;
    });
    if (cb) cb(s);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    with_lock([&] { calls_.clear(); });
  }
  int SnapshotCalls() {
    std::lock_guard lock(mu_);
    return snapshot_calls_;
  }
  // Waits (real time, bounded) until at least `n` calls are recorded.
  bool AwaitCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  // Records a call made through a hook of the control server.
  void Record(std::string call) {
    with_lock([&] { calls_.push_back(std::move(call)); });
  }

  core::Status Connect(const std::string& server, const std::string& user, const std::string& pass,
                       const std::string& tier, const std::string& proto) override {
    Record(fmt::format("Connect({},{},{},{},{})", server, user, pass, tier, proto));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_connect_; });
    return core::Fail("connect: refused by the fake");  // reaches nobody: the reply is sent
  }
  void Disconnect() override {
    Record("Disconnect");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_disconnect_; });
  }
  void Renew() override { Record("Renew"); }
  void RenewWith(const std::string& user, const std::string& pass,
                 const std::string& tier) override {
    Record(fmt::format("RenewWith({},{},{})", user, pass, tier));
  }
  bool Retry(const std::string& user, const std::string& pass) override {
    Record(fmt::format("Retry({},{})", user, pass));
    std::lock_guard lock(mu_);
    return retry_answer_;
  }
  void SetAllowLAN(bool on) override { Record(fmt::format("SetAllowLAN({})", on)); }
  void SetBlockAds(bool on) override { Record(fmt::format("SetBlockAds({})", on)); }
  void SetDNS(const std::vector<core::IPAddr>& resolvers) override {
    std::vector<std::string> texts;
    for (const auto& ip : resolvers) texts.push_back(ip.ToString());
    Record(fmt::format("SetDNS({})", fmt::join(texts, ",")));
  }
  void SetOnUpdate(std::function<void(const engine::Snapshot&)> fn) override {
    with_lock([&] { on_update_ = std::move(fn); });
  }
  void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
    Record(fmt::format("SetPolicy({},{}ms,{})", reconnect, ms, killSwitch));
  }
  void SetTier(const std::string& tier) override { Record(fmt::format("SetTier({})", tier)); }
  engine::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    snapshot_calls_++;
    return state_;
  }
  core::Status SwitchServer(const std::string& host) override {
    Record(fmt::format("SwitchServer({})", host));
    std::lock_guard lock(mu_);
    if (!switch_error_.empty()) return core::Fail(switch_error_);
    return {};
  }

 private:
  template <typename F>
  void with_lock(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;                          // guarded by mu_
  int snapshot_calls_ = 0;                                  // guarded by mu_
  bool retry_answer_ = true;                                // guarded by mu_
  std::string switch_error_;                                // guarded by mu_
  engine::Snapshot state_;                                  // guarded by mu_
  bool hold_connect_ = false;                               // guarded by mu_
  bool hold_disconnect_ = false;                            // guarded by mu_
  std::function<void(const engine::Snapshot&)> on_update_;  // guarded by mu_
};

}  // namespace hushway::testing
