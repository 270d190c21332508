#include "platform/linux/kill_switch.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "core/log.h"
#include "engine/net/protect.h"
#include "platform/linux/nftables.h"
#include "platform/linux/process_owner.h"

namespace hushway::platform {
namespace {

constexpr std::string_view kCommentPrefix = "Hushway kill switch, pid ";
constexpr std::string_view kLanV4 =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255";
constexpr std::string_view kLanV6 = "fe80::/10, fc00::/7, ff00::/8";
constexpr std::string_view kDns = "meta l4proto { tcp, udp } th";

// Serialises enabling and disabling across the process.
std::mutex ks_mu;
const void* ks_owner = nullptr;  // the router whose table is in force; guarded by ks_mu

// One direction's chain body. `out` chooses output (d = destination) or input (s = source).
void Chain(std::string& r, const KillSwitchPolicy& p, bool out) {
  const std::string_view far = out ? "daddr" : "saddr";
  const std::string_view far_port = out ? "dport" : "sport";
  // By name: an interface index would make every nftables command open a socket of its own.
  const std::string_view devname = out ? "oifname" : "iifname";

  r += fmt::format("  chain {} {{\n", out ? "output" : "input");
  r += fmt::format("    type filter hook {} priority filter; policy drop;\n",
                   out ? "output" : "input");
  if (out) {
    r += fmt::format("    meta mark {:#x} ct mark set meta mark accept\n", kGatewayMark);
  } else {
    r += fmt::format("    ct mark {:#x} accept\n", kGatewayMark);
  }
  // DNS passes through the tunnel (the rule above: the resolvers have host routes into it) and
  // to a local stub over loopback, never to a resolver on another link, however it is listed.
  r += fmt::format("    {} \"{}\" accept\n", devname, p.tunnelName);
  for (const auto& stub : p.localStubs) {
    r += fmt::format("    {} \"lo\" {} {} {} {} {} 53 accept\n", devname, stub.Is4() ? "ip" : "ip6",
                     far, stub.ToString(), kDns, far_port);
  }
  r += fmt::format("    {} {} 53 drop\n", kDns, far_port);
  r += fmt::format("    {} \"lo\" accept\n", devname);
  if (p.allowLAN) {
    r += fmt::format("    ip {} {{ {} }} accept\n", far, kLanV4);
    r += fmt::format("    ip6 {} {{ {} }} accept\n", far, kLanV6);
  }
  if (out) {
    r += "    ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n";
    r += "    ip6 saddr fe80::/10 ip6 daddr { ff02::1:2, ff05::1:3 } udp sport 546 udp dport 547 "
         "accept\n";
    r += "    icmpv6 type nd-router-solicit icmpv6 code 0 ip6 daddr ff02::2 accept\n";
    r += "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept\n";
  } else {
    r += "    udp sport 67 udp dport 68 accept\n";
    r += "    ip6 saddr fe80::/10 ip6 daddr fe80::/10 udp sport 547 udp dport 546 accept\n";
    r += "    icmpv6 type nd-router-advert icmpv6 code 0 ip6 saddr fe80::/10 accept\n";
    r += "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept\n";
    r += "    icmpv6 type nd-redirect icmpv6 code 0 ip6 saddr fe80::/10 accept\n";
  }
  r += "  }\n";
}

}  // namespace

std::string KillSwitchRuleset(const KillSwitchPolicy& p) {
  std::string r = fmt::format("table {} {{\n", kKillSwitchTable);
  r += fmt::format("  comment \"{}{}\"\n", kCommentPrefix, p.ownerPid);
  Chain(r, p, true);
  Chain(r, p, false);
  r += "}\n";
  return r;
}

std::optional<int> KillSwitchOwner(std::string_view listing) {
  const auto at = listing.find(kCommentPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = listing.substr(at + kCommentPrefix.size());
  int pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || end == rest.data() || pid <= 0) return std::nullopt;
  return pid;
}

core::Status EnableKillSwitch(const KillSwitchPolicy& policy, const void* owner, NftSession& nft) {
  std::lock_guard lock(ks_mu);
  // Replacing any table of that name in the same transaction keeps the install all-or-nothing,
  // never merges our rules into an older table, and leaves no moment without a table.
  const std::string text = fmt::format("add table {0}\ndelete table {0}\n{1}", kKillSwitchTable,
                                       KillSwitchRuleset(policy));
  if (auto st = nft.Run(text); !st) return st;
  ks_owner = owner;
  return {};
}

void DisableKillSwitch(const void* owner, NftSession& nft) {
  std::lock_guard lock(ks_mu);
  if (ks_owner == nullptr || ks_owner != owner) return;
  if (auto st = nft.Run(fmt::format("delete table {}", kKillSwitchTable)); !st) {
    core::logf("firewall: remove kill switch: {}", st.error().text());
  }
  ks_owner = nullptr;
}

bool KillSwitchEnabled() {
  std::lock_guard lock(ks_mu);
  return ks_owner != nullptr;
}

core::Result<std::optional<int>> RemoveStaleKillSwitch() {
  std::lock_guard lock(ks_mu);
  if (ks_owner != nullptr) return std::nullopt;
  auto nft = NftSession::Open();
  if (!nft) return std::unexpected(nft.error());
  auto listing = (*nft)->List(fmt::format("list table {}", kKillSwitchTable));
  if (!listing) return std::nullopt;  // no table (nft reports that as an error)
  const auto owner = KillSwitchOwner(*listing);
  if (owner && !OwnerGone(*owner)) {
    core::logf("firewall: kill switch of running process {} left in place", *owner);
    return std::nullopt;
  }
  if (auto st = (*nft)->Run(fmt::format("delete table {}", kKillSwitchTable)); !st) {
    return std::unexpected(st.error());
  }
  core::logf("firewall: removed kill switch left by process {}", owner.value_or(0));
  return owner.value_or(0);
}

void MarkGatewaySockets() {
  net::SetSocketProtect([](net::sys::Handle h) -> core::Status {
    const std::uint32_t mark = kGatewayMark;
    if (::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      const int err = errno;
      if (err == EPERM) {
        core::dbgf("firewall: no right to mark gateway sockets");
        return {};
      }
      return std::unexpected(core::Error::Wrap("mark gateway socket: ", core::SystemError(err)));
    }
    return {};
  });
}

}  // namespace hushway::platform
