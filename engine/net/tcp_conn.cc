#include "engine/net/tcp_conn.h"

#include "engine/net/protect.h"
#include "engine/net/resolve.h"
#include "engine/net/staggered_race.h"

namespace hushway::net {
namespace {

using Dialled = std::unique_ptr<TcpConn>;

core::Status ConnectOne(sys::Handle h, const SocketAddr& to, Deadline deadline,
                        AttemptStop& stop) {
  if (auto started = sys::StartConnect(h, to); !started) {
    if (!started.error().Is(core::ErrorKind::kWouldBlock)) return started;
    SocketWaiter waiter(h);
    waiter.SetDeadline(sys::kWritable, deadline);
    AttemptStop::Hook interrupt(stop, [&waiter] { waiter.MarkClosed(); });
    if (auto ready = waiter.Wait(sys::kWritable); !ready) return ready;
    return sys::ConnectResult(h);
  }
  return {};
}

core::Result<Dialled> DialAddr(const SocketAddr& to, Deadline deadline, AttemptStop& stop) {
  auto h = sys::Open(to.ip, sys::Kind::kStream);
  if (!h) return std::unexpected(h.error());
  if (auto p = protectControl(*h); !p) {
    sys::Close(*h);
    return std::unexpected(p.error());
  }
  if (auto c = ConnectOne(*h, to, deadline, stop); !c) {
    sys::Close(*h);
    return std::unexpected(c.error());
  }
  return std::make_unique<TcpConn>(*h);
}

}  // namespace

TcpConn::TcpConn(sys::Handle h) : h_(h), waiter_(h) {
  if (auto peer = sys::PeerAddr(h)) remote_ = *peer;
}

TcpConn::~TcpConn() { sys::Close(h_); }

core::Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> buf) {
  return ReadStream(h_, waiter_, buf);
}

core::Status TcpConn::Write(std::span<const std::uint8_t> data) {
  return WriteStream(h_, waiter_, data);
}

void TcpConn::Abort() {
  (void)sys::SetResetOnClose(h_);
  waiter_.MarkClosed();
}

void TcpConn::Close() {
  if (waiter_.closed()) return;
  waiter_.MarkClosed();
  sys::Shutdown(h_);
}

core::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, core::Duration timeout) {
  const Deadline deadline = After(timeout);
  const auto fail = [&](const core::Error& e) {
    return core::Fail(core::Error::Wrap("dial tcp " + std::string(address) + ": ", e));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto to = SocketAddr::Parse(JoinHostPort("0.0.0.0", hp->port));
  if (!to) return fail(core::Error("invalid port " + hp->port));
  auto addrs = Resolve(hp->host, timeout);
  if (!addrs) return fail(addrs.error());
  auto conn = DialFirst(*addrs, to->port, deadline - std::chrono::steady_clock::now());
  if (!conn) return fail(conn.error());
  return conn;
}

core::Result<std::unique_ptr<TcpConn>> DialFirst(const std::vector<core::IPAddr>& addrs,
                                                 std::uint16_t port, core::Duration timeout) {
  const Deadline deadline = After(timeout);
  const std::vector<core::IPAddr> order = InterleaveFamilies(addrs);
  std::vector<RaceAttempt<Dialled>> attempts;
  for (const core::IPAddr& ip : order) {
    const SocketAddr at{ip, port};
    // With several addresses each failure names its own.
    const std::string prefix = order.size() > 1 ? "connect " + at.ToString() + ": " : "";
    attempts.push_back([at, deadline, prefix](AttemptStop& stop) -> core::Result<Dialled> {
      auto conn = DialAddr(at, deadline, stop);
      if (!conn) return core::Fail(core::Error::Wrap(prefix, conn.error()));
      return conn;
    });
  }
  return RunStaggeredRace(std::move(attempts), {.limit = timeout});
}

core::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  auto local = SocketAddr::Parse(address);
  if (!local) return core::Fail("listen " + std::string(address) + ": not an IP address and port");
  auto h = sys::Open(local->ip, sys::Kind::kStream);
  if (!h) return std::unexpected(h.error());
  core::Status ok = sys::SetReuseAddress(*h);
  if (ok) ok = sys::Bind(*h, *local);
  if (ok) ok = sys::Listen(*h);
  auto bound = ok ? sys::LocalAddr(*h) : core::Result<SocketAddr>(std::unexpected(ok.error()));
  if (!bound) {
    sys::Close(*h);
    return core::Fail(core::Error::Wrap("listen " + std::string(address) + ": ", bound.error()));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(*h, *bound));
}

TcpListener::~TcpListener() { sys::Close(h_); }

core::Result<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  while (true) {
    if (waiter_.closed()) return std::unexpected(ClosedError());
    auto h = sys::Accept(h_);
    if (h) return std::make_unique<TcpConn>(*h);
    if (!h.error().Is(core::ErrorKind::kWouldBlock)) return std::unexpected(h.error());
    if (auto ready = waiter_.Wait(sys::kReadable); !ready) return std::unexpected(ready.error());
  }
}

void TcpListener::Close() {
  waiter_.MarkClosed();
  sys::Shutdown(h_);
}

}  // namespace hushway::net
