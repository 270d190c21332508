#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/windows/named_pipe.h"
#include "platform/windows/pipe_client_check.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

class Event {
 public:
  explicit Event(bool manualReset) : h_(CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
  ~Event() { CloseHandle(h_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return h_; }

 private:
  const HANDLE h_;
};

// The calls in progress on a handle, so that Close can wake them and wait for them before it
// closes the handle under them.
class Users {
 public:
  // False once closed.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++count_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --count_;
    left_.notify_all();
  }
  // Signals `wake` and waits until no call is in progress; true for the first Close only.
  bool CloseAndDrain(HANDLE wake) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    SetEvent(wake);
    left_.wait(lock, [&] { return count_ == 0; });
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable left_;
  int count_ = 0;        // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// One call's membership of Users, for the length of a scope.
class Use {
 public:
  explicit Use(Users& users) : users_(users), in_(users.Enter()) {}
  ~Use() {
    if (in_) users_.Leave();
  }
  explicit operator bool() const { return in_; }

 private:
  Users& users_;
  const bool in_;
};

// The deadline of one direction, with an event that tells a blocked call it has moved.
class Direction {
 public:
  void Set(net::Deadline d) {
    {
      std::lock_guard lock(mu_);
      deadline_ = d;
    }
    SetEvent(moved_.get());
  }
  net::Deadline Get() {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  bool Expired() {
    const net::Deadline d = Get();
    return d != net::kNoDeadline && d <= std::chrono::steady_clock::now();
  }
  HANDLE moved() const { return moved_.get(); }

 private:
  std::mutex mu_;
  net::Deadline deadline_ = net::kNoDeadline;  // guarded by mu_
  Event moved_{false};
};

DWORD MillisecondsUntil(net::Deadline d) {
  if (d == net::kNoDeadline) return INFINITE;
  const auto left = d - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

enum class Stopped { kNo, kTimeout, kClosed };

// Waits for the overlapped operation `ov` on `h`. A deadline of `dir` that passes, or `closed`
// being signalled, cancels it; bytes that came before the cancellation still count. Returns
// the operation's error code (0 when it completed) and why it was stopped.
DWORD Await(HANDLE h, OVERLAPPED& ov, HANDLE closed, Direction* dir, DWORD* bytes, Stopped* why) {
  *why = Stopped::kNo;
  while (true) {
    const HANDLE handles[] = {ov.hEvent, closed, dir != nullptr ? dir->moved() : nullptr};
    const DWORD w =
        WaitForMultipleObjects(dir != nullptr ? 3 : 2, handles, FALSE,
                               dir != nullptr ? MillisecondsUntil(dir->Get()) : INFINITE);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_OBJECT_0 + 2) continue;  // the deadline moved
    *why = w == WAIT_TIMEOUT ? Stopped::kTimeout : Stopped::kClosed;
    CancelIoEx(h, &ov);
    break;
  }
  if (GetOverlappedResult(h, &ov, bytes, TRUE)) {
    *why = Stopped::kNo;
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

bool PeerGone(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

class PipeConn final : public net::Conn, public PipeEndpoint {
 public:
  explicit PipeConn(HANDLE h) : h_(h) {}
  ~PipeConn() override { Close(); }

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const Use use(users_);
    if (!use) return std::unexpected(net::ClosedError());
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD));
    while (true) {
      if (read_.Expired()) return std::unexpected(net::TimeoutError());
      const Transferred t = transfer(false, buf.data(), want, read_);
      if (t.why != Stopped::kNo) return std::unexpected(StopError(t.why));
      if (PeerGone(t.err)) return std::unexpected(net::EndOfStreamError());
      if (t.err != ERROR_SUCCESS) {
        return std::unexpected(core::Error::Wrap("read pipe: ", WindowsError(t.err)));
      }
      if (t.bytes > 0 || want == 0) return t.bytes;  // a zero-length write of the peer
    }
  }

  core::Status Write(std::span<const std::uint8_t> data) override {
    const Use use(users_);
    if (!use) return std::unexpected(net::ClosedError());
    while (!data.empty()) {
      if (write_.Expired()) return std::unexpected(net::TimeoutError());
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
      const Transferred t = transfer(true, const_cast<std::uint8_t*>(data.data()), chunk, write_);
      if (t.why != Stopped::kNo) return std::unexpected(StopError(t.why));
      if (t.err != ERROR_SUCCESS) {
        return std::unexpected(core::Error::Wrap("write pipe: ", WindowsError(t.err)));
      }
      data = data.subspan(t.bytes);
    }
    return {};
  }

  void SetReadDeadline(net::Deadline d) override { read_.Set(d); }
  void SetWriteDeadline(net::Deadline d) override { write_.Set(d); }

  void Close() override {
    if (users_.CloseAndDrain(closed_.get())) CloseHandle(h_);
  }

  std::optional<net::SocketAddr> RemoteAddr() const override { return std::nullopt; }
  void* PipeHandle() override { return h_; }

 private:
  struct Transferred {
    DWORD err = ERROR_SUCCESS;
    DWORD bytes = 0;
    Stopped why = Stopped::kNo;
  };

  static core::Error StopError(Stopped why) {
    return why == Stopped::kTimeout ? net::TimeoutError() : net::ClosedError();
  }

  // One ReadFile or WriteFile on this end, waited for.
  Transferred transfer(bool write, std::uint8_t* p, DWORD size, Direction& dir) {
    Event done(true);
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    const BOOL started =
        write ? WriteFile(h_, p, size, nullptr, &ov) : ReadFile(h_, p, size, nullptr, &ov);
    Transferred t;
    if (!started && GetLastError() != ERROR_IO_PENDING) {
      t.err = GetLastError();
      return t;
    }
    t.err = Await(h_, ov, closed_.get(), &dir, &t.bytes, &t.why);
    return t;
  }

  const HANDLE h_;
  Users users_;
  Event closed_{true};
  Direction read_, write_;
};

class PipeListener final : public net::Listener {
 public:
  static core::Result<std::unique_ptr<net::Listener>> Listen(
      const std::string& name, const std::vector<std::uint8_t>& descriptor) {
    std::unique_ptr<PipeListener> l(new PipeListener(Widen(name), descriptor));
    if (const DWORD err = l->create(true); err != ERROR_SUCCESS) {
      return std::unexpected(WindowsError(err));
    }
    return l;
  }

  ~PipeListener() override { Close(); }

  core::Result<std::unique_ptr<net::Conn>> Accept() override {
    const Use use(users_);
    if (!use) return std::unexpected(net::ClosedError());
    std::lock_guard lock(acceptMu_);
    while (true) {
      if (pending_ == INVALID_HANDLE_VALUE) {
        if (const DWORD err = create(false); err != ERROR_SUCCESS) {
          return std::unexpected(core::Error::Wrap("accept pipe: ", WindowsError(err)));
        }
      }
      Event done(true);
      OVERLAPPED ov{};
      ov.hEvent = done.get();
      DWORD err = ConnectNamedPipe(pending_, &ov) ? ERROR_SUCCESS : GetLastError();
      if (err == ERROR_IO_PENDING) {
        DWORD unused = 0;
        Stopped why = Stopped::kNo;
        err = Await(pending_, ov, closed_.get(), nullptr, &unused, &why);
        if (why == Stopped::kClosed) return std::unexpected(net::ClosedError());
      }
      if (err == ERROR_NO_DATA) {  // the client came and went before we saw it
        DisconnectNamedPipe(pending_);
        continue;
      }
      if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) {
        return std::unexpected(core::Error::Wrap("accept pipe: ", WindowsError(err)));
      }
      const HANDLE connected = std::exchange(pending_, INVALID_HANDLE_VALUE);
      // The next client can connect before the next Accept; a failure shows there.
      (void)create(false);
      return std::make_unique<PipeConn>(connected);
    }
  }

  void Close() override {
    if (users_.CloseAndDrain(closed_.get()) && pending_ != INVALID_HANDLE_VALUE) {
      CloseHandle(pending_);
    }
  }

 private:
  PipeListener(std::wstring name, std::vector<std::uint8_t> descriptor)
      : name_(std::move(name)), descriptor_(std::move(descriptor)) {}

  // A new instance in pending_. The first one claims the name: a pipe of that name made by
  // someone else first makes Listen fail.
  DWORD create(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, descriptor_.empty() ? nullptr : descriptor_.data(), FALSE};
    const HANDLE h = CreateNamedPipeW(
        name_.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    pending_ = h;
    return ERROR_SUCCESS;
  }

  const std::wstring name_;
  std::vector<std::uint8_t> descriptor_;  // the API takes it as writable
  Users users_;
  Event closed_{true};
  std::mutex acceptMu_;  // one Accept at a time
  // The instance waiting for the next client; used by Accept under acceptMu_, and by Close
  // once no Accept runs.
  HANDLE pending_ = INVALID_HANDLE_VALUE;
};

}  // namespace

core::Result<std::unique_ptr<net::Listener>> ListenPipe(
    const std::string& name, const std::vector<std::uint8_t>& descriptor) {
  return PipeListener::Listen(name, descriptor);
}

core::Result<std::unique_ptr<net::Conn>> DialPipe(const std::string& name, core::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::wstring wide = Widen(name);
  while (true) {
    // The server may learn who we are, but not act as us.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                 nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeConn>(h);
    const DWORD err = GetLastError();
    const DWORD left = MillisecondsUntil(deadline);
    if ((err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) || left == 0) {
      return std::unexpected(core::Error::Wrap(fmt::format("dial {}: ", name), WindowsError(err)));
    }
    // A busy pipe says when an instance is free; a missing one is looked for again shortly.
    if (err == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(wide.c_str(), left);
    } else {
      Sleep(std::min<DWORD>(left, 20));
    }
  }
}

}  // namespace hushway::platform::windows
