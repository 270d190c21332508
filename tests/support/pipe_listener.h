// A Listener over in-memory stream pairs: each Dial makes a connected pair, queues one end for
// Accept and hands the other to the caller. For servers that take a Listener.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/net/listener.h"
#include "engine/net/pipe.h"

namespace hushway::testing {

class PipeListener final : public net::Listener {
 public:
  // `capacity`: bytes buffered per direction of each pair.
  core::Result<std::unique_ptr<net::Conn>> Dial(std::size_t capacity = 65536) {
    auto [mine, theirs] = net::Pipe(capacity);
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail("dial pipe: no listener");
    queue_.push_back(std::move(theirs));
    cv_.notify_all();
    return std::move(mine);
  }

  core::Result<std::unique_ptr<net::Conn>> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::unexpected(net::ClosedError());
    auto c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<net::Conn>> queue_;  // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
};

}  // namespace hushway::testing
