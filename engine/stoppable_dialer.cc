#include "engine/stoppable_dialer.h"

namespace hushway::engine {

// A dialled stream, known to the dialer for as long as it lives.
class StoppableDialer::trackedConn final : public net::Conn {
 public:
  trackedConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<streams> known)
      : inner_(std::move(inner)), known_(std::move(known)) {}
  ~trackedConn() override {
    std::lock_guard lock(known_->mu);
    known_->open.erase(this);
  }

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  core::Status Write(std::span<const std::uint8_t> data) override { return inner_->Write(data); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  void Close() override { inner_->Close(); }
  std::optional<net::SocketAddr> RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  const std::unique_ptr<net::Conn> inner_;
  const std::shared_ptr<streams> known_;
};

core::Result<std::unique_ptr<net::Conn>> StoppableDialer::Dial(const std::string& address,
                                                               const std::string& sni) {
  const auto stopped = [] {
    return core::Fail(core::Error("cancelled", core::ErrorKind::kCancelled));
  };
  {
    std::lock_guard lock(streams_->mu);
    if (streams_->stopped) return stopped();
  }
  auto conn = inner_.Dial(address, sni);
  if (!conn) return conn;
  auto tracked = std::make_unique<trackedConn>(std::move(*conn), streams_);
  bool late = false;
  {
    std::lock_guard lock(streams_->mu);
    late = streams_->stopped;
    if (!late) streams_->open.insert(tracked.get());
  }
  // A dial that was under way at the stop ends like the others.
  if (late) return stopped();
  return std::unique_ptr<net::Conn>(std::move(tracked));
}

void StoppableDialer::Keep() {
  std::lock_guard lock(streams_->mu);
  streams_->open.clear();
}

void StoppableDialer::Stop() {
  std::lock_guard lock(streams_->mu);
  streams_->stopped = true;
  // Close is safe from any thread and wakes the stream's blocked calls; the streams stay
  // their owners' to destroy, and a destruction waits for this lock.
  for (net::Conn* c : streams_->open) c->Close();
}

}  // namespace hushway::engine
