// The application as a window shell sees it, for tests of shells: records the calls it gets,
// in order and with the thread they came on, answers page calls with what the test set (or
// an echo of the call), and lets a test hold a call until it says so or wait until something
// has happened. The waits have no deadline of their own; the test runner's limit ends a test
// whose event never comes.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"

namespace hushway::testing {

class FakeShellHost final : public app::ShellHost {
 public:
  struct Entry {
    std::string what;  // "startup", "shutdown", "close", "second", or "call <method> <args>"
    std::thread::id thread;
  };

  void Startup() override { Record("startup"); }
  void Shutdown() override { Record("shutdown"); }
  core::Result<core::json::OrderedJson> Call(std::string_view method,
                                             const core::json::Json& args) override {
    std::unique_lock lock(mu_);
    entries_.push_back({"call " + std::string(method) + " " + args.dump(), std::this_thread::get_id()});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    if (const auto it = answers_.find(std::string(method)); it != answers_.end()) return it->second;
    return core::json::OrderedJson{{"method", method}, {"args", core::json::OrderedJson::parse(args.dump())}};
  }
  bool BeforeClose() override {
    Record("close");
    std::lock_guard lock(mu_);
    return allowClose_;
  }
  void SecondInstance() override { Record("second"); }

  void SetAnswer(const std::string& method, core::Result<core::json::OrderedJson> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(method, std::move(answer));
  }
  void SetAllowClose(bool allow) {
    std::lock_guard lock(mu_);
    allowClose_ = allow;
  }
  // While held, page calls wait inside Call.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }

  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> What() {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.what);
    return out;
  }
  // Waits until an entry that starts with `prefix` has been recorded; returns it.
  Entry WaitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    Entry found;
    cv_.wait(lock, [&] {
      for (const auto& e : entries_) {
        if (e.what.starts_with(prefix)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back({std::move(what), std::this_thread::get_id()});
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;                                              // guarded by mu_
  std::map<std::string, core::Result<core::json::OrderedJson>> answers_;  // guarded by mu_
  bool allowClose_ = true;                                                  // guarded by mu_
  bool held_ = false;                                                       // guarded by mu_
};

}  // namespace hushway::testing
