// A web view for tests of the Windows shell's plumbing: records what the shell asks of it
// (navigations, scripts, sizes) and can wait until a script containing some text has run.
// The shell calls it on its main thread; tests read it from theirs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/page_host.h"

namespace hushway::testing {

class FakeWebView final : public platform::windows::WebView {
 public:
  void Navigate(const std::string& url) override { Record(navigations_, url); }
  void Evaluate(const std::string& script) override { Record(scripts_, script); }
  void Resize(int width, int height) override {
    std::lock_guard lock(mu_);
    size_ = {width, height};
  }

  std::vector<std::string> Navigations() {
    std::lock_guard lock(mu_);
    return navigations_;
  }
  std::vector<std::string> Scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  std::pair<int, int> LastSize() {
    std::lock_guard lock(mu_);
    return size_;
  }
  // Waits until a script containing `text` has run; returns it.
  std::string WaitForScript(const std::string& text) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait(lock, [&] {
      for (const auto& s : scripts_) {
        if (s.find(text) != std::string::npos) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Record(std::vector<std::string>& list, const std::string& item) {
    std::lock_guard lock(mu_);
    list.push_back(item);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> navigations_;  // guarded by mu_
  std::vector<std::string> scripts_;      // guarded by mu_
  std::pair<int, int> size_{0, 0};        // guarded by mu_
};

}  // namespace hushway::testing
