// Echo services "on the internet" of the namespace lab, and the client side that checks what
// comes back: whether traffic passes through the tunnel, or leaves around it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace hushway::testing {

// The outside namespace's service address.
inline constexpr const char* kEchoService = "203.0.113.2";

sockaddr_in V4(const char* ip, int port);
bool Readable(int fd, int ms);
bool WriteAll(int fd, std::span<const char> data);

// A TCP and a UDP echo on port 7007 of the service address, each answering one client at a
// time and remembering the address that reached it. The TCP echo sends back all it gets until
// the client's end. Start it inside the outside namespace.
class EchoService {
 public:
  void Start();
  ~EchoService();
  bool ok() const { return ok_; }
  std::string Peer();

 private:
  void Loop();
  void Note(const sockaddr_in& from);

  int tcp_ = -1, udp_ = -1, wake_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::string peer_;  // guarded by mu_
};

// One round trip to the echo service; `device` forces the way out ("" lets routing choose).
std::string Echo(int type, const std::string& device, int waitMs);

// Sends `size` bytes through the TCP echo and reads them back: whether all came back unchanged.
// Bulk data is what the adapter's segmentation offloads handle, both ways.
bool BulkEchoes(std::size_t size);

// A steady UDP flow from inside namespace `ns`: a datagram of `size` bytes to `to` every `gap`,
// and the times at which answers came back. Stops when the object goes.
class UdpFlow {
 public:
  using Clock = std::chrono::steady_clock;
  UdpFlow(const std::string& ns, const sockaddr_in& to, std::size_t size,
          std::chrono::microseconds gap);
  ~UdpFlow();
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  // The first answer that came after `t`, waiting for it until `limit` has passed.
  std::optional<Clock::time_point> AnswerAfter(Clock::time_point t, Clock::duration limit);

 private:
  void Run(const std::string& ns, sockaddr_in to, std::size_t size,
           std::chrono::microseconds gap);

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> answers_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace hushway::testing
