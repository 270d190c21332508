/*
 * Listens for interface and address changes from the kernel and for wake-ups announced by logind,
 * and passes them on as an interface index and a reason, with index 0 when no single interface is
 * known. NetworkSources::Start opens the sources and one thread that polls them until the
 * destructor writes to the stop event; the callback runs on that thread. WatchNetwork registers
 * listeners with one process-wide watch, whose start function opens the sources and sends their
 * events back through nwNotify.
 */
#include "platform/linux/network_watcher.h"

#include <linux/netlink.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/log.h"
#include "core/task.h"
#include "platform/linux/dbus_connect.h"
#include "platform/linux/netlink_message.h"
#include "platform/linux/tun_device.h"

namespace hushway::platform {

// A datagram that cannot be split gives no events, while a single message too short for its family
// header is skipped and the rest are still read. A new link 3 followed by a removed address on 5
// gives {3, "interface"} and {5, "address"}.
std::vector<NetEvent> ParseNetEvents(std::span<const std::uint8_t> datagram) {
  std::vector<NetEvent> events;
  auto messages = nl::SplitMessages(datagram);
  if (!messages) {
    core::dbgf("netwatch: bad netlink datagram: {}", messages.error().text());
    return events;
  }
  for (const nl::Message& m : *messages) {
    // Only the interface index matters here, so a message is read no further than its
    // family header (a removed address may come without attributes).
    if (m.type == RTM_NEWLINK || m.type == RTM_DELLINK) {
      ifinfomsg ifi{};
      if (m.payload.size() < sizeof ifi) continue;
      std::memcpy(&ifi, m.payload.data(), sizeof ifi);
      events.push_back({static_cast<std::uint32_t>(ifi.ifi_index), "interface"});
    } else if (m.type == RTM_NEWADDR || m.type == RTM_DELADDR) {
      ifaddrmsg ifa{};
      if (m.payload.size() < sizeof ifa) continue;
      std::memcpy(&ifa, m.payload.data(), sizeof ifa);
      events.push_back({ifa.ifa_index, "address"});
    }
  }
  return events;
}

namespace {

// An interface this process made for a tunnel: its changes are the tunnel's own, also while
// the adapter is being made and no engine knows it yet.
bool IsTunnelAdapterIndex(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  // The name is looked up at the time of the call. Index 0 and an index that has no name any more
  // give false, so such events are passed on.
  return index != 0 && ::if_indextoname(index, name) != nullptr && IsTunnelAdapterName(name);
}

// A non-blocking route netlink socket subscribed to `groups`; -errno on failure.
int OpenNetlink(std::uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // nl_pid stays 0, which lets the kernel pick a port id; Start opens two of these sockets in one
  // process and they cannot share one.
  addr.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// userdata is the callback_ member of the NetworkSources that made the match, so that object must
// outlive the slot.
int OnPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int starting = 0;
  if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
  // The signal comes twice: true before sleeping, false after waking up.
  if (!starting) (*static_cast<NetworkSources::Callback*>(userdata))(0, "resume");
  return 0;
}

}  // namespace

// Each source is optional: a failure is logged and the others go on. If none opens, or there is no
// stop event, the returned object has no thread and reports nothing.
std::unique_ptr<NetworkSources> NetworkSources::Start(Callback callback, Options options) {
  std::unique_ptr<NetworkSources> s(new NetworkSources(std::move(callback)));
  s->linkFd_ = OpenNetlink(RTMGRP_LINK);
  if (s->linkFd_ < 0) {
    core::logf("netwatch: interface notifications unavailable: {}",
               core::SystemError(-s->linkFd_).text());
  }
  // With a socket of its own, an overflow can still be reported as an address change, even though
  // the messages are lost.
  s->addrFd_ = OpenNetlink(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
  if (s->addrFd_ < 0) {
    core::logf("netwatch: address notifications unavailable: {}",
               core::SystemError(-s->addrFd_).text());
  }
  sd_bus* bus = nullptr;
  int r = ConnectBus(options.busAddress, Bus::kSystem, &bus);
  if (r >= 0) {
    sd_bus_slot* slot = nullptr;
    r = sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", OnPrepareForSleep,
                            &s->callback_);
    if (r >= 0) {
      // Stored only once the match stands, so bus_ and slot_ are either both set or both null.
      s->bus_ = bus;
      s->slot_ = slot;
    } else {
      sd_bus_unref(bus);
    }
  }
  if (r < 0) {
    core::logf("netwatch: resume notifications unavailable ({})", -r);
    core::dbgf("netwatch: logind: {}", core::SystemError(-r).text());
  }
  if (!s->links() && !s->addresses() && !s->resume()) return s;
  s->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stopFd_ < 0) {
    core::logf("netwatch: no stop event: {}", core::SystemError(errno).text());
    return s;
  }
  // Comes last because run reads the descriptors and the bus without a lock. The plain pointer
  // stays good because the destructor joins the thread.
  s->thread_ =
      std::thread([self = s.get()] { core::recoverGo("netwatch", [self] { self->run(); }); });
  return s;
}

NetworkSources::~NetworkSources() {
  // The write makes stopFd_ readable and so ends the poll. The join has to come before anything is
  // released, since run uses it all. Destroying the object from inside the callback would make the
  // thread join itself.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (slot_ != nullptr) sd_bus_slot_unref(static_cast<sd_bus_slot*>(slot_));
  if (bus_ != nullptr) sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_));
  for (int fd : {linkFd_, addrFd_, stopFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void NetworkSources::run() {
  auto* bus = static_cast<sd_bus*>(bus_);
  while (true) {
    std::array<pollfd, 4> fds{};
    fds[0] = {stopFd_, POLLIN, 0};
    fds[1] = {linkFd_, POLLIN, 0};  // poll skips negative descriptors
    fds[2] = {addrFd_, POLLIN, 0};
    int timeout = -1;
    if (bus != nullptr) {
      // sd-bus may already hold messages it has read, which poll would not report, so they are
      // handled before each wait. After a failure only the local pointer is cleared: netlink goes
      // on, and bus_ is left for the destructor to release.
      if (!processBus()) bus = nullptr;
    }
    if (bus != nullptr) {
      const int events = sd_bus_get_events(bus);
      fds[3] = {sd_bus_get_fd(bus), static_cast<short>(events < 0 ? POLLIN : events), 0};
      // The bus may need attention by a certain time even if nothing arrives; without a bus, -1
      // waits with no limit.
      timeout = BusPollTimeout(bus);
    } else {
      fds[3] = {-1, 0, 0};
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      core::logf("netwatch: poll: {}", core::SystemError(errno).text());
      return;
    }
    // The stop event is looked at first, so waiting notifications do not delay the end. fds[3]
    // needs no check, as the next turn calls processBus anyway.
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) readNetlink(linkFd_, "interface");
    if (fds[2].revents != 0) readNetlink(addrFd_, "address");
  }
}

void NetworkSources::readNetlink(int fd, const char* reason) {
  std::vector<std::uint8_t> buf(64 * 1024);
  while (true) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped notifications: something changed, but not known where.
      if (errno == ENOBUFS) {
        // The socket stays usable after an overflow, so reading goes on until it is drained.
        callback_(0, reason);
        continue;
      }
      return;  // EAGAIN: drained
    }
    if (from.nl_pid != 0) continue;  // only the kernel speaks for the network
    for (const NetEvent& e : ParseNetEvents({buf.data(), std::size_t(n)})) {
      if (!IsTunnelAdapterIndex(e.index)) callback_(e.index, e.reason);
    }
  }
}

bool NetworkSources::processBus() {
  auto* bus = static_cast<sd_bus*>(bus_);
  while (true) {
    // A positive result means something was handled and more may wait; 0 means the queue is empty.
    // OnPrepareForSleep is called from inside this function.
    const int r = sd_bus_process(bus, nullptr);
    if (r == 0) return true;
    if (r < 0) {
      // The bus went away (logind restarted, or the daemon ended): stop listening to it.
      core::logf("netwatch: resume notifications lost: {}", core::SystemError(-r).text());
      return false;
    }
  }
}

namespace {

// Process-wide and never destroyed: the registrations live as long as the process.
engine::NetworkWatch& processWatch() {
  static auto* watch = new engine::NetworkWatch([] {
    // release keeps the returned pointer from destroying the sources at the end of this statement,
    // which would stop their thread at once.
    NetworkSources::Start([](std::uint64_t index, const std::string& reason) {
      nwNotify(index, reason);
    }).release();
  });
  return *watch;
}

}  // namespace

void WatchNetwork(std::shared_ptr<engine::NetworkListener> listener) {
  processWatch().Watch(std::move(listener));
}

// The sources call this on their own thread. It reaches the same watch that WatchNetwork registers
// with, and creates it if this is the first use.
void nwNotify(std::uint64_t index, const std::string& reason) {
  processWatch().Notify(index, reason);
}

}  // namespace hushway::platform
