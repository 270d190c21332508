// A window shell for tests of the application: records events, window operations and quits,
// runs dispatched work when the test says so (the "main thread" is the test's), and answers
// the save dialog with what the test set. Run plays a short life: start-up, then returns.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shell.h"

namespace hushway::testing {

class FakeShell final : public app::Shell {
 public:
  struct Event {
    std::string name;
    core::json::OrderedJson data;
  };

  core::Result<int> Run(const app::ShellSettings& settings, app::ShellHost& host) override {
    settings_ = settings;
    host.Startup();
    host.Shutdown();
    return 0;
  }
  void Emit(const std::string& name, const core::json::OrderedJson& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, data});
  }
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    dispatched_.push_back(std::move(fn));
  }
  core::Result<std::string> SaveFileDialog(const app::SaveDialog& dialog) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(dialog);
    return saveAnswer_;
  }
  void ShowWindow() override { Record("show"); }
  void HideWindow() override { Record("hide"); }
  void Quit() override { Record("quit"); }

  // Runs the work dispatched so far, as the main thread would.
  void RunDispatched() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(dispatched_);
    }
    for (auto& fn : work) fn();
  }
  void SetSaveAnswer(core::Result<std::string> answer) {
    std::lock_guard lock(mu_);
    saveAnswer_ = std::move(answer);
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& e : Events()) names.push_back(e.name);
    return names;
  }
  std::vector<std::string> WindowOps() {
    std::lock_guard lock(mu_);
    return windowOps_;
  }
  std::vector<app::SaveDialog> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  const app::ShellSettings& Settings() const { return settings_; }

 private:
  void Record(std::string op) {
    std::lock_guard lock(mu_);
    windowOps_.push_back(std::move(op));
  }

  std::mutex mu_;
  std::vector<Event> events_;                       // guarded by mu_
  std::vector<std::function<void()>> dispatched_;   // guarded by mu_
  std::vector<std::string> windowOps_;              // guarded by mu_
  std::vector<app::SaveDialog> dialogs_;            // guarded by mu_
  core::Result<std::string> saveAnswer_ = std::string();  // guarded by mu_
  app::ShellSettings settings_;
};

}  // namespace hushway::testing
