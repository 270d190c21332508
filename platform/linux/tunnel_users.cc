#include "platform/linux/tunnel_users.h"

#include <grp.h>
#include <sys/socket.h>
#include <systemd/sd-login.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59  // Linux 4.13
#endif

namespace hushway::platform {
namespace {

std::optional<std::uint32_t> ParseId(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> GroupId(const char* name) {
  group g{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(name, &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace

core::Result<PeerCredentials> ReadPeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return core::Fail(core::Error::Wrap("client pid: ", core::SystemError(errno)));
  }
  PeerCredentials peer{cred.uid, cred.gid, cred.pid, {}};
  std::vector<gid_t> groups(64);
  while (true) {
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) break;
    if (errno != ERANGE) {
      return core::Fail(core::Error::Wrap("client groups: ", core::SystemError(errno)));
    }
    groups.resize(len / sizeof(gid_t) + 1);
  }
  groups.resize(len / sizeof(gid_t));
  peer.groups.assign(groups.begin(), groups.end());
  return peer;
}

AdmissionRule SystemAdmissionRule(const std::filesystem::path& loginDefs) {
  AdmissionRule rule;
  std::ifstream in(loginDefs);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    if (key == "UID_MIN") {
      rule.firstOrdinaryUid = ParseId(value).value_or(rule.firstOrdinaryUid);
    } else if (key == "UID_MAX") {
      rule.lastOrdinaryUid = ParseId(value).value_or(rule.lastOrdinaryUid);
    }
  }
  rule.tunnelGroup = GroupId(kTunnelGroup);
  rule.activeLocal = [](std::uint32_t uid) { return sd_uid_is_on_seat(uid, 1, nullptr) > 0; };
  return rule;
}

core::Result<tunnelrpc::Peer> AdmitTunnelUser(const PeerCredentials& peer,
                                              const AdmissionRule& rule) {
  const std::string user = fmt::format("uid {}", peer.uid);
  if (peer.uid == 0) return tunnelrpc::Peer{user, true};
  if (peer.uid < rule.firstOrdinaryUid || peer.uid > rule.lastOrdinaryUid) {
    return core::Fail(fmt::format("{} is a system account", user));
  }
  const bool member =
      rule.tunnelGroup &&
      (peer.gid == *rule.tunnelGroup ||
       std::find(peer.groups.begin(), peer.groups.end(), *rule.tunnelGroup) != peer.groups.end());
  if (member || (rule.activeLocal && rule.activeLocal(peer.uid))) {
    return tunnelrpc::Peer{user, false};
  }
  return core::Fail(fmt::format(
      "{} is neither a member of the group {} nor in the active local session", user,
      kTunnelGroup));
}

}  // namespace hushway::platform
