#include "platform/linux/tun_device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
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
// The largest read: the header and a 64 KB packet.
constexpr std::size_t kMaxRead = kVirtioHeaderSize + 65536;
// Every write needs the header; ours asks for nothing.
constexpr std::array<std::uint8_t, kVirtioHeaderSize> kPlainHeader{};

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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Sys(fmt::format("create TUN interface {}", name), err));
  }
  // Without them every packet comes on its own, which works too.
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
    core::logf("tun: no segmentation offload on {}: {}", name, core::SystemError(errno).text());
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
    : read_(kMaxRead), fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), index_(index) {}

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
  std::lock_guard lock(read_mu_);
  while (true) {
    if (const std::size_t n = queued_.Next(buf); n > 0) return n;
    const ssize_t n = ::read(fd_, read_.data(), read_.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      return std::unexpected(Sys(fmt::format("read from {}", name_), errno));
    }
    queued_.Load(std::span(read_).first(static_cast<std::size_t>(n)));
  }
}

core::Result<std::size_t> TunDevice::Write(std::span<const std::uint8_t> packet) {
  std::shared_lock lock(io_mu_);
  if (closed_) return std::unexpected(net::ClosedError());
  if (auto st = writeParts(kPlainHeader, packet); !st) return std::unexpected(st.error());
  return packet.size();
}

core::Status TunDevice::WritePackets(std::span<const std::span<const std::uint8_t>> packets) {
  std::shared_lock lock(io_mu_);
  if (closed_) return core::Fail(net::ClosedError());
  std::lock_guard join(join_mu_);
  for (std::size_t i = 0; i < packets.size();) {
    std::size_t next = i + 1;
    if (joiner_.Start(packets[i])) {
      while (next < packets.size() && joiner_.Join(packets[next])) ++next;
    }
    const auto st =
        next == i + 1 ? writeParts(kPlainHeader, packets[i]) : writeParts({}, joiner_.Finish());
    if (!st) return st;
    i = next;
  }
  return {};
}

core::Status TunDevice::writeParts(std::span<const std::uint8_t> header,
                                   std::span<const std::uint8_t> packet) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  // A full queue drops the packet, as a full send ring does elsewhere.
  if (::writev(fd_, parts, 2) < 0 && errno != EAGAIN) {
    return core::Fail(Sys(fmt::format("write to {}", name_), errno));
  }
  return {};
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
  // A tunnel has no routers to solicit: without a link-local address the kernel sends none of
  // its IPv6 link chatter through it. Without IPv6 in the kernel there is none to stop.
  if (auto st = rtnl->DisableIpv6LinkLocal(index); !st) {
    core::dbgf("{}: no IPv6 link-local address setting: {}", actual, st.error().text());
  }
  if (auto st = rtnl->SetLinkUp(index, static_cast<std::uint32_t>(EffectiveMtu(mtu))); !st) {
    return fail(core::Error::Wrap(fmt::format("bring up {}: ", actual), st.error()));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(Sys("eventfd", errno));
  return std::make_unique<TunDevice>(*fd, wake, actual.empty() ? name : actual, index);
}

}  // namespace hushway::platform
