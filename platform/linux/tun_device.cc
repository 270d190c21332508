#include "platform/linux/tun_device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "core/log.h"
#include "engine/net/conn.h"
#include "platform/linux/rtnetlink.h"

namespace hushway::platform {
namespace {

constexpr int kFallbackMtu = 1400;

core::Error Sys(std::string_view what, int err) {
  return core::Error::Wrap(fmt::format("{}: ", what), core::SystemError(err));
}

// A TUN interface of our name left behind (persistent, or still held by a dying process)
// would make the new one fail or get another name.
void removeStale(Rtnl& rtnl, const std::string& name) {
  auto link = rtnl.LinkByName(name);
  if (!link || !*link) return;
  core::logf("tun: removing stale interface {} (index {})", name, (*link)->index);
  if (auto st = rtnl.DeleteLink((*link)->index); !st) {
    core::logf("tun: remove stale interface {}: {}", name, st.error().text());
  }
}

core::Result<int> openTun(const std::string& name, std::string& actual) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Sys("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Sys(fmt::format("create TUN interface {}", name), err));
  }
  actual.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return fd;
}

}  // namespace

int EffectiveMtu(std::int64_t mtu) {
  if (mtu < 576 || mtu > 65535) return kFallbackMtu;
  return static_cast<int>(mtu);
}

TunDevice::TunDevice(int fd, int wake_fd, std::string name, int index)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), index_(index) {}

TunDevice::~TunDevice() { (void)Close(); }

core::Status TunDevice::Close() {
  if (closed_.exchange(true)) return {};
  const std::uint64_t one = 1;
  {
    std::shared_lock lock(io_mu_);
    (void)::write(wake_fd_, &one, sizeof one);
  }
  std::unique_lock lock(io_mu_);
  // The interface is not persistent: closing its last descriptor removes it.
  ::close(fd_);
  ::close(wake_fd_);
  fd_ = wake_fd_ = -1;
  return {};
}

core::Result<std::size_t> TunDevice::Read(std::span<std::uint8_t> buf) {
  std::shared_lock lock(io_mu_);
  while (true) {
    if (closed_) return std::unexpected(net::ClosedError());
    // Read before waiting: under load a packet is usually queued already.
    if (auto n = readQueued(buf); !n || *n > 0) return n;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Sys("poll TUN device", errno));
    }
    if (closed_ || fds[1].revents != 0) return std::unexpected(net::ClosedError());
  }
}

core::Result<std::size_t> TunDevice::ReadWaiting(std::span<std::uint8_t> buf) {
  std::shared_lock lock(io_mu_);
  if (closed_) return std::unexpected(net::ClosedError());
  return readQueued(buf);
}

core::Result<std::size_t> TunDevice::readQueued(std::span<std::uint8_t> buf) {
  const ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  return std::unexpected(Sys(fmt::format("read from {}", name_), errno));
}

core::Result<std::size_t> TunDevice::Write(std::span<const std::uint8_t> packet) {
  std::shared_lock lock(io_mu_);
  if (closed_) return std::unexpected(net::ClosedError());
  const ssize_t n = ::write(fd_, packet.data(), packet.size());
  if (n < 0) {
    // A full queue drops the packet, as a full send ring does elsewhere.
    if (errno == EAGAIN) return packet.size();
    return std::unexpected(Sys(fmt::format("write to {}", name_), errno));
  }
  return packet.size();
}

namespace {

// The names newPlatformDevice was asked for; an interface of such a name is only ever ours,
// since making one removes any older one first.
class AdapterNames {
 public:
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.insert(name);
  }
  bool Has(const std::string& name) {
    std::lock_guard lock(mu_);
    return names_.contains(name);
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

AdapterNames& MadeAdapters() {
  static AdapterNames names;
  return names;
}

}  // namespace

bool IsTunnelAdapterName(const std::string& name) { return MadeAdapters().Has(name); }

core::Result<std::unique_ptr<engine::Device>> newPlatformDevice(const std::string& name,
                                                                std::int64_t mtu) {
  // Known before the interface exists: the watcher sees its first change at once.
  MadeAdapters().Add(name);
  auto rtnl = Rtnl::Open();
  if (!rtnl) return std::unexpected(rtnl.error());
  removeStale(*rtnl, name);
  std::string actual;
  auto fd = openTun(name, actual);
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&](core::Error e) -> core::Result<std::unique_ptr<engine::Device>> {
    ::close(*fd);
    return std::unexpected(std::move(e));
  };
  auto link = rtnl->LinkByName(actual);
  if (!link) return fail(link.error());
  if (!*link) return fail(core::Error(fmt::format("TUN interface {} vanished", actual)));
  const int index = (*link)->index;
  if (auto st = rtnl->SetLinkUp(index, static_cast<std::uint32_t>(EffectiveMtu(mtu))); !st) {
    return fail(core::Error::Wrap(fmt::format("bring up {}: ", actual), st.error()));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(Sys("eventfd", errno));
  return std::make_unique<TunDevice>(*fd, wake, actual.empty() ? name : actual, index);
}

}  // namespace hushway::platform
