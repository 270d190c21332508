// A backend for tests of the application: records every operation as a line of text
// ("SetDNS(1.1.1.1,2001:db8::53)"), answers with values the test sets, and publishes
// snapshots on demand through the registered observer, as an engine does on a change.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tunnelrpc/backend.h"

namespace hushway::testing {

class FakeBackend final : public tunnelrpc::backend {
 public:
  void SetState(engine::Snapshot s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  void SetSwitchError(std::string text) {
    std::lock_guard lock(mu_);
    switchError_ = std::move(text);
  }
  // What Connect answers (a refusal unless set), and the state it publishes first, if any.
  void SetConnectAnswer(core::Status answer, std::string publishes = "") {
    std::lock_guard lock(mu_);
    connectAnswer_ = std::move(answer);
    connectPublishes_ = std::move(publishes);
  }
  // Calls the observer as a state change would.
  void Publish(const engine::Snapshot& s) {
    std::function<void(const engine::Snapshot&)> cb;
    {
      std::lock_guard lock(mu_);
      state_ = s;
      cb = onUpdate_;
    }
    if (cb) cb(s);
  }
  bool HasObserver() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(onUpdate_);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits (real time, bounded) until a call equal to `call` is recorded.
  bool AwaitCall(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_) {
        if (c == call) return true;
      }
      return false;
    });
  }

  core::Status Connect(const std::string& server, const std::string& user, const std::string& pass,
                       const std::string& tier, const std::string& proto) override {
    Record(fmt::format("Connect({},{},{},{},{})", server, user, pass, tier, proto));
    core::Status answer;
    std::string publishes;
    {
      std::lock_guard lock(mu_);
      answer = connectAnswer_;
      publishes = connectPublishes_;
    }
    if (!publishes.empty()) {
      engine::Snapshot s;
      s.State = publishes;
      Publish(s);
    }
    return answer;
  }
  void Disconnect() override { Record("Disconnect"); }
  void Renew() override { Record("Renew"); }
  void RenewWith(const std::string& user, const std::string& pass,
                 const std::string& tier) override {
    Record(fmt::format("RenewWith({},{},{})", user, pass, tier));
  }
  bool Retry(const std::string& user, const std::string& pass) override {
    Record(fmt::format("Retry({},{})", user, pass));
    return true;
  }
  void SetAllowLAN(bool on) override { Record(fmt::format("SetAllowLAN({})", on)); }
  void SetBlockAds(bool on) override { Record(fmt::format("SetBlockAds({})", on)); }
  void SetDNS(const std::vector<core::IPAddr>& resolvers) override {
    std::vector<std::string> texts;
    for (const auto& ip : resolvers) texts.push_back(ip.ToString());
    Record(fmt::format("SetDNS({})", fmt::join(texts, ",")));
  }
  void SetDebug(bool on) override { Record(fmt::format("SetDebug({})", on)); }
  void SetIdentity(const std::string& pub, const std::string& dh) override {
    Record(fmt::format("SetIdentity({},{})", pub, dh));
  }
  void SetOnUpdate(std::function<void(const engine::Snapshot&)> fn) override {
    Record("SetOnUpdate");
    std::lock_guard lock(mu_);
    onUpdate_ = std::move(fn);
  }
  void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) override {
    Record(fmt::format("SetPolicy({},{}s,{})", reconnect,
                       std::chrono::duration_cast<std::chrono::seconds>(budget).count(), killSwitch));
  }
  void SetTier(const std::string& tier) override { Record(fmt::format("SetTier({})", tier)); }
  engine::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  core::Status SwitchServer(const std::string& host) override {
    Record(fmt::format("SwitchServer({})", host));
    std::lock_guard lock(mu_);
    if (!switchError_.empty()) return core::Fail(switchError_);
    return {};
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;                         // guarded by mu_
  engine::Snapshot state_;                                 // guarded by mu_
  std::string switchError_;                                // guarded by mu_
  core::Status connectAnswer_ = core::Fail("refused by the fake");  // guarded by mu_
  std::string connectPublishes_;                           // guarded by mu_
  std::function<void(const engine::Snapshot&)> onUpdate_;  // guarded by mu_
};

}  // namespace hushway::testing
