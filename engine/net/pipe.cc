/*
 * Builds each end from two shared Channels, crossed so that one end's output is the other's input.
 * Read and Write block in WaitReady on a channel's condition variable, and changes to bytes,
 * deadlines or close flags wake the waiters. Close marks both channels: the peer can still drain
 * what was written before it sees end of stream, while its writes fail.
 */
#include "engine/net/pipe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace hushway::net {
namespace {

// One direction of the pair.
struct Channel {
  std::mutex mu;
  // Shared by waiting readers and writers, hence notify_all throughout.
  std::condition_variable cv;
  std::deque<std::uint8_t> bytes;   // guarded by mu
  bool writer_closed = false;       // guarded by mu
  bool reader_closed = false;       // guarded by mu
};

// Waits on `cv` until `ready` holds or `deadline` (read from `deadline_of` each round, so a
// moved deadline counts) passes.
template <typename Ready, typename DeadlineOf>
bool WaitReady(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready,
               DeadlineOf deadline_of) {
  // Sleeps in slices of at most 100 ms and reads the deadline afresh before each: one 250 ms away
  // takes slices of 100, 100 and about 50 ms. `ready` is tested first, so data already there is
  // delivered even after the deadline.
  while (!ready()) {
    const Deadline d = deadline_of();
    if (d == kNoDeadline) {
      cv.wait_for(lock, std::chrono::milliseconds(100));
    } else if (cv.wait_until(lock, std::min(d, After(std::chrono::milliseconds(100)))) ==
                   std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= d) {
      return ready();
    }
  }
  return true;
}

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, std::size_t capacity)
      : in_(std::move(in)), out_(std::move(out)), capacity_(capacity) {}
  ~PipeEnd() override { Close(); }

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(in_->mu);
    const bool ready = WaitReady(
        in_->cv, lock,
        [&] { return in_->reader_closed || !in_->bytes.empty() || in_->writer_closed; },
        [&] { return read_deadline_.load(); });
    if (in_->reader_closed) return std::unexpected(ClosedError());
    if (!ready) return std::unexpected(TimeoutError());
    // Being ready with no bytes here means the writer has closed.
    if (in_->bytes.empty()) return std::unexpected(EndOfStreamError());
    const std::size_t n = std::min(buf.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), n, buf.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    in_->cv.notify_all();
    return n;
  }

  core::Status Write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(out_->mu);
    while (!data.empty()) {
      const bool ready = WaitReady(
          out_->cv, lock,
          [&] {
            return out_->writer_closed || out_->reader_closed || out_->bytes.size() < capacity_;
          },
          [&] { return write_deadline_.load(); });
      if (out_->writer_closed) return std::unexpected(ClosedError());
      if (out_->reader_closed) return core::Fail("write: broken pipe");
      if (!ready) return std::unexpected(TimeoutError());
      // Whatever fits goes in now and the loop waits for room for the rest; a failure on a later
      // round leaves the earlier bytes queued.
      const std::size_t n = std::min(data.size(), capacity_ - out_->bytes.size());
      out_->bytes.insert(out_->bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      out_->cv.notify_all();
    }
    return {};
  }

  void SetReadDeadline(Deadline d) override {
    read_deadline_.store(d);
    Notify(*in_);
  }
  void SetWriteDeadline(Deadline d) override {
    write_deadline_.store(d);
    Notify(*out_);
  }

  // Locks one channel after the other, never both, so two ends closing at once cannot deadlock. A
  // second call only sets the same flags, so the destructor may repeat it.
  void Close() override {
    {
      std::lock_guard lock(in_->mu);
      in_->reader_closed = true;
      in_->cv.notify_all();
    }
    std::lock_guard lock(out_->mu);
    out_->writer_closed = true;
    out_->cv.notify_all();
  }

  std::optional<SocketAddr> RemoteAddr() const override { return std::nullopt; }

 private:
  static void Notify(Channel& c) {
    // A waiter holds this lock from reading its deadline until it sleeps, so the wake-up cannot
    // fall between the two and be lost.
    std::lock_guard lock(c.mu);
    c.cv.notify_all();
  }

  std::shared_ptr<Channel> in_, out_;
  const std::size_t capacity_;
  std::atomic<Deadline> read_deadline_{kNoDeadline};
  std::atomic<Deadline> write_deadline_{kNoDeadline};
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(std::size_t capacity) {
  auto a_to_b = std::make_shared<Channel>();
  auto b_to_a = std::make_shared<Channel>();
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b, capacity),
          std::make_unique<PipeEnd>(a_to_b, b_to_a, capacity)};
}

}  // namespace hushway::net
