// An engine's control surface for tests of what drives one (the application, the control
// server and client): records every operation as a line of text
// ("SetDNS(1.1.1.1,2001:db8::53)"), answers with values the test sets, can hold Connect and
// Disconnect until the test lets them return, and publishes snapshots on demand through the
// registered observer, as an engine does on a change.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/control.h"

namespace hushway::testing {

class FakeControl final : public engine::Control {
 public:
  // What the engine answers.
  void SetRetryAnswer(bool ok) {
    with_lock([&] { retryAnswer_ = ok; });
  }
  void SetSwitchError(std::string text) {
    with_lock([&] { switchError_ = std::move(text); });
  }
  void SetState(engine::Snapshot s) {
    with_lock([&] { state_ = std::move(s); });
  }
  // What Connect answers (a refusal unless set), and the state it publishes first, if any.
  void SetConnectAnswer(core::Status answer, std::string publishes = "") {
    with_lock([&] {
      connectAnswer_ = std::move(answer);
      connectPublishes_ = std::move(publishes);
    });
  }
  // While held, Connect or Disconnect records its call and then waits for Release.
  void HoldConnect() {
    with_lock([&] { holdConnect_ = true; });
  }
  void HoldDisconnect() {
    with_lock([&] { holdDisconnect_ = true; });
  }
  void Release() {
    with_lock([&] { holdConnect_ = holdDisconnect_ = false; });
  }

  // Calls the observer as a state change would.
  void Publish(const engine::Snapshot& s) {
    engine::Observer cb;
    with_lock([&] {
      state_ = s;
      cb = onUpdate_;
    });
    if (cb) cb(s);
  }
  bool HasObserver() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(onUpdate_);
  }
  // The operations so far (registering the observer is not one: see CallsBeforeObserver).
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    with_lock([&] { calls_.clear(); });
  }
  // How many operations came before the first observer was registered; none while none is.
  std::optional<std::size_t> CallsBeforeObserver() {
    std::lock_guard lock(mu_);
    return callsBeforeObserver_;
  }
  int SnapshotCalls() {
    std::lock_guard lock(mu_);
    return snapshotCalls_;
  }
  // Wait (real time, bounded) until at least `n` operations, or one equal to `call`, are
  // recorded.
  bool AwaitCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  bool AwaitCall(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
  }

  core::Status Connect(const std::string& server, const std::string& user, const std::string& pass,
                       const std::string& tier, const std::string& proto) override {
    Record(fmt::format("Connect({},{},{},{},{})", server, user, pass, tier, proto));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !holdConnect_; });
    const core::Status answer = connectAnswer_;
    const std::string publishes = connectPublishes_;
    lock.unlock();
    if (!publishes.empty()) {
      engine::Snapshot s;
      s.State = publishes;
      Publish(s);
    }
    return answer;
  }
  void Disconnect() override {
    Record("Disconnect");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !holdDisconnect_; });
  }
  void Renew() override { Record("Renew"); }
  void RenewWith(const std::string& user, const std::string& pass,
                 const std::string& tier) override {
    Record(fmt::format("RenewWith({},{},{})", user, pass, tier));
  }
  bool Retry(const std::string& user, const std::string& pass) override {
    Record(fmt::format("Retry({},{})", user, pass));
    std::lock_guard lock(mu_);
    return retryAnswer_;
  }
  core::Status SwitchServer(const std::string& host) override {
    Record(fmt::format("SwitchServer({})", host));
    std::lock_guard lock(mu_);
    if (!switchError_.empty()) return core::Fail(switchError_);
    return {};
  }
  void SetTier(const std::string& tier) override { Record(fmt::format("SetTier({})", tier)); }
  void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
    Record(fmt::format("SetPolicy({},{}ms,{})", reconnect, ms, killSwitch));
  }
  void SetDNS(const std::vector<core::IPAddr>& resolvers) override {
    std::vector<std::string> texts;
    for (const auto& ip : resolvers) texts.push_back(ip.ToString());
    Record(fmt::format("SetDNS({})", fmt::join(texts, ",")));
  }
  void SetAllowLAN(bool on) override { Record(fmt::format("SetAllowLAN({})", on)); }
  void SetBlockAds(bool on) override { Record(fmt::format("SetBlockAds({})", on)); }
  void SetDebug(bool on) override { Record(fmt::format("SetDebug({})", on)); }
  void SetIdentity(const std::string& pub, const std::string& dh) override {
    Record(fmt::format("SetIdentity({},{})", pub, dh));
  }
  void SetOnUpdate(engine::Observer fn) override {
    with_lock([&] {
      if (fn && !callsBeforeObserver_) callsBeforeObserver_ = calls_.size();
      onUpdate_ = std::move(fn);
    });
  }
  engine::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    snapshotCalls_++;
    return state_;
  }

 private:
  void Record(std::string call) {
    with_lock([&] { calls_.push_back(std::move(call)); });
  }
  template <typename F>
  void with_lock(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;                   // guarded by mu_
  std::optional<std::size_t> callsBeforeObserver_;   // guarded by mu_
  int snapshotCalls_ = 0;                            // guarded by mu_
  bool retryAnswer_ = true;                          // guarded by mu_
  std::string switchError_;                          // guarded by mu_
  engine::Snapshot state_;                           // guarded by mu_
  core::Status connectAnswer_ = core::Fail("refused by the fake");  // guarded by mu_
  std::string connectPublishes_;                     // guarded by mu_
  bool holdConnect_ = false;                         // guarded by mu_
  bool holdDisconnect_ = false;                      // guarded by mu_
  engine::Observer onUpdate_;                        // guarded by mu_
};

}  // namespace hushway::testing
