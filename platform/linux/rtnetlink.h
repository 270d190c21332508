// A route netlink socket with the few requests the device and router need. The socket belongs
// to the network namespace of the thread that opens it. Not safe for concurrent use: each
// caller opens its own (they are cheap) or serialises.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ip.h"
#include "platform/linux/netlink_message.h"

namespace hushway::platform {

class Rtnl {
 public:
  static core::Result<Rtnl> Open();
  Rtnl(Rtnl&& other) noexcept;
  Rtnl& operator=(Rtnl&&) = delete;
  ~Rtnl();

  // Links. LinkByName answers no link when none has that name.
  core::Result<std::optional<nl::LinkInfo>> LinkByName(const std::string& name);
  core::Status DeleteLink(int index);
  core::Status SetLinkUp(int index, std::uint32_t mtu);
  // The link makes no IPv6 link-local address of its own, and so none of the IPv6 link chatter
  // sent from one (router solicitations, multicast reports). Addresses added to it still
  // work. Takes effect when the link comes up; a kernel without IPv6 refuses it.
  core::Status DisableIpv6LinkLocal(int index);

  core::Status AddAddress(int index, const core::IPNet& local);
  core::Status DeleteAddress(int index, const core::IPNet& local);
  core::Result<std::vector<nl::AddrInfo>> Addresses(int family);

  // AddRoute fails with "File exists" when the same route is already there, and then sets
  // `*existed` when given.
  core::Status AddRoute(const nl::RouteSpec& route, bool* existed = nullptr);
  core::Status DeleteRoute(const nl::RouteSpec& route);
  // The routes of the main table of one family (AF_INET or AF_INET6).
  core::Result<std::vector<nl::RouteInfo>> Routes(int family);
  // The neighbour table of one family.
  core::Result<std::vector<nl::NeighInfo>> Neighbours(int family);

 private:
  explicit Rtnl(int fd) : fd_(fd) {}
  // What to do with one reply: nothing yet (nullopt) or end the exchange with this outcome.
  using OnReply = std::function<std::optional<core::Status>(const nl::Message&)>;
  // Sends `msg` and passes every reply with sequence number `seq` to `on_reply` until it gives
  // an outcome, which it returns.
  core::Status Exchange(const std::vector<std::uint8_t>& msg, std::uint32_t seq,
                        const OnReply& on_reply);
  // Sends a request with NLM_F_ACK and waits for its acknowledgement.
  // `code` receives the kernel's errno (0 on success) when given.
  core::Status Request(std::vector<std::uint8_t> msg, int* code = nullptr);
  // Sends a dump request and collects every message up to NLMSG_DONE.
  core::Result<std::vector<std::vector<std::uint8_t>>> Dump(std::vector<std::uint8_t> msg);
  core::Result<std::vector<std::uint8_t>> Receive();

  int fd_;
  std::uint32_t seq_ = 0;
};

// The default route of `family` with the lowest metric (the first one on equal metrics),
// skipping routes through `exclude_oif`; none when there is no default route.
std::optional<nl::RouteInfo> LowestMetricDefault(const std::vector<nl::RouteInfo>& routes,
                                                 int family, int exclude_oif);

}  // namespace hushway::platform
