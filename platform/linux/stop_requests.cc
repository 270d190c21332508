#include "platform/linux/stop_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>
#include <thread>


namespace hushway::platform {
namespace {

constexpr char kStop = 1;
constexpr char kEndWatch = 0;

// The pipe lives as long as the process, so a handler never writes to a descriptor that was
// closed (or reused) under it.
std::atomic<int> gRequestFd{-1};

extern "C" void OnStopRequest(int) {
  const int saved = errno;
  (void)!::write(gRequestFd.load(), &kStop, 1);
  errno = saved;
}

// The signals that ask the program to stop.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class SignalStopRequests final : public app::StopRequests {
 public:
  SignalStopRequests(int readFd, int writeFd, std::function<void()> stop)
      : write_fd_(writeFd) {
    gRequestFd.store(writeFd);
    struct sigaction action {};
    action.sa_handler = OnStopRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      ::sigaction(kStopSignals[i], &action, &previous_[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe_);
    reader_ = std::thread([readFd, stop = std::move(stop)] {
      while (true) {
        char what = kEndWatch;
        const ssize_t n = ::read(readFd, &what, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || what == kEndWatch) return;
        stop();
      }
    });
  }

  ~SignalStopRequests() override {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
    ::sigaction(SIGPIPE, &previous_pipe_, nullptr);
    (void)!::write(write_fd_, &kEndWatch, 1);
    reader_.join();
  }

 private:
  const int write_fd_;
  struct sigaction previous_[std::size(kStopSignals)] {};
  struct sigaction previous_pipe_ {};
  std::thread reader_;
};

}  // namespace

core::Result<std::unique_ptr<app::StopRequests>> WatchStopRequests(std::function<void()> stop) {
  static std::mutex mu;
  static int fds[2] = {-1, -1};  // guarded by mu; made once, then kept
  {
    std::lock_guard lock(mu);
    if (fds[1] < 0) {
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        return core::Fail(core::Error::Wrap("make a pipe for the signals: ",
                                            core::SystemError(errno)));
      }
      // A handler must never wait, however many requests pile up.
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
  }
  return std::unique_ptr<app::StopRequests>(
      std::make_unique<SignalStopRequests>(fds[0], fds[1], std::move(stop)));
}

}  // namespace hushway::platform
