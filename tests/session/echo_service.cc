/*
 * Runs the echo service that session tests send traffic to, and the clients that use it: a single
 * short echo, a bulk TCP transfer and a steady UDP flow. One service thread polls both listening
 * sockets, sends back what it reads and records the last sender's address under a lock. The flow
 * sends and stamps its answers on a thread of its own, and tests query those times from theirs.
 * Sockets belong to the network namespace of the thread that creates them, so callers must be in
 * the right one first.
 */
#include "tests/session/echo_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/support/netns.h"

namespace hushway::testing {

sockaddr_in V4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A hang-up or socket error also counts as readable, so the read that follows may still return 0
// or fail; 0 ms only looks.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A peer that gave up must fail the write, not end the test program with SIGPIPE.
bool WriteAll(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void EchoService::Start() {
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // TCP and UDP have separate port spaces, so both can bind 7007.
  auto t = V4(kEchoService, 7007), u = V4(kEchoService, 7007);
  ok_ = ::bind(tcp_, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0 && ::listen(tcp_, 4) == 0 &&
        ::bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0;
  ::pipe2(wake_, O_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

EchoService::~EchoService() {
  // The byte wakes a poll that has no timeout, and the join comes before the closes so that the
  // loop never polls a closed descriptor.
  if (thread_.joinable()) {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {tcp_, udp_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string EchoService::Peer() {
  std::lock_guard lock(mu_);
  return peer_;
}

void EchoService::Loop() {
  while (true) {
    pollfd p[3] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 || p[2].revents) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[2048];
    if (p[0].revents) {
      const int c = ::accept4(tcp_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      Note(from);
      ssize_t n = 0;
      // A connection is served to its end before anything else is polled; 3 s of silence ends it.
      while (Readable(c, 3000) && (n = ::read(c, buf, sizeof buf)) > 0) {
        if (!WriteAll(c, {buf, static_cast<std::size_t>(n)})) break;
      }
      ::close(c);
    }
    if (p[1].revents) {
      const ssize_t n =
          ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        // Noted before the answer goes out, so a client that has its echo finds its address
        // already in Peer().
        Note(from);
        ::sendto(udp_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
}

void EchoService::Note(const sockaddr_in& from) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  std::lock_guard lock(mu_);
  peer_ = text;
}

// Empty when nothing came back. For TCP, waitMs bounds the connect and the answer separately, so
// 3000 can take about 6 s.
std::string Echo(int type, const std::string& device, int waitMs) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (!device.empty()) {
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size());
  }
  auto to = V4(kEchoService, 7007);
  std::string got;
  const char msg[] = "through";
  if (type == SOCK_STREAM) {
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLOUT, 0};
    // A refused connect also wakes this poll, but with the error bits set.
    if (::poll(&p, 1, waitMs) == 1 && !(p.revents & (POLLERR | POLLHUP))) {
      (void)::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    }
  } else {
    ::sendto(fd, msg, sizeof msg - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (Readable(fd, waitMs)) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, n);
  }
  ::close(fd);
  return got;
}

bool BulkEchoes(std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto to = V4(kEchoService, 7007);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return false;
  }
  std::vector<char> sent(size);
  // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so byte 0 is 0 and byte 256 is 1, and
  // a lost or swapped block shows.
  for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  // Sending needs its own thread: the service echoes while it reads, so unread echoes could fill
  // the buffers and block both sides.
  std::thread writer([&] {
    (void)WriteAll(fd, sent);
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> got;
  char buf[65536];
  ssize_t n = 0;
  while (got.size() < size && Readable(fd, 5000) && (n = ::read(fd, buf, sizeof buf)) > 0) {
    got.insert(got.end(), buf, buf + n);
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above fails a send that is still blocked, so this join ends even when reading
  // gave up early.
  writer.join();
  ::close(fd);
  return got == sent;
}

UdpFlow::UdpFlow(const std::string& ns, const sockaddr_in& to, std::size_t size,
                 std::chrono::microseconds gap)
    : thread_([this, ns, to, size, gap] { Run(ns, to, size, gap); }) {}

UdpFlow::~UdpFlow() {
  stop_ = true;
  thread_.join();
}

void UdpFlow::Run(const std::string& ns, sockaddr_in to, std::size_t size,
                  std::chrono::microseconds gap) {
  if (!EnterNetns(ns)) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::vector<char> payload(size, 'f');
  auto next = Clock::now();
  while (!stop_) {
    ::sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    next += gap;
    // Answers until the next send is due.
    while (true) {
      // Rounds down to whole milliseconds: with a 1 ms gap, 0.9 ms left becomes 0 and the next
      // send goes early, but next still advances by the full gap, so the average rate holds.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      if (!Readable(fd, static_cast<int>(std::max<long>(left.count(), 0)))) break;
      char buf[2048];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
      std::lock_guard lock(mu_);
      answers_.push_back(Clock::now());
    }
    // A lag of up to 100 gaps is caught up, which is 100 ms for a 1 ms gap.
    if (next < Clock::now() - gap * 100) next = Clock::now();  // no burst after a stall
  }
  ::close(fd);
}

std::optional<UdpFlow::Clock::time_point> UdpFlow::AnswerAfter(Clock::time_point t,
                                                               Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(mu_);
      // Times are appended in order, so the first match is the earliest answer after t.
      auto it = std::find_if(answers_.begin(), answers_.end(), [&](auto a) { return a > t; });
      if (it != answers_.end()) return *it;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace hushway::testing
