#include "platform/windows/pipe_client_check.h"

#include <fmt/format.h>

#include <vector>

#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

// The length of the volume at the start of `p` (separators already '\'): "C:" or
// "\\server\share" (also "\\?\C:" and "\\.\device"); 0 when there is none.
std::size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return 2;
  }
  if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    std::size_t end = 2;
    // Takes server, then share: in "\\server\share\x" the first round ends at 9, past the
    // separator, and the second at 14, before it, so the rest begins with '\' and counts as
    // rooted.
    for (int element = 0; element < 2 && end < p.size(); ++element) {
      const std::size_t sep = p.find('\\', end);
      end = sep == std::string_view::npos ? p.size() : (element == 0 ? sep + 1 : sep);
    }
    return end;
  }
  return 0;
}

}  // namespace

std::string CleanWindowsPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  const std::size_t vol = VolumeLength(p);
  // rest and the kept elements are views into p, so p must stay unchanged until out is built.
  const std::string_view rest = std::string_view(p).substr(vol);
  const bool rooted = !rest.empty() && rest[0] == '\\';

  std::vector<std::string_view> kept;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t sep = rest.find('\\', at);
    if (sep == std::string_view::npos) sep = rest.size();
    const std::string_view element = rest.substr(at, sep - at);
    at = sep + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "\a\..\..\b" becomes "\b", as a ".." at the root is dropped; "a\..\..\b" becomes "..\b",
      // as a relative path must keep it.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string out = p.substr(0, vol);
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\\';
    out += kept[i];
  }
  // "C:" alone becomes "C:.", the current directory of that drive.
  if (!rooted && kept.empty()) out += '.';
  return out;
}

namespace {

// A process or token handle, closed on every way out.
class Opened {
 public:
  Opened(PipeClientApi& api, void* handle) : api_(api), handle_(handle) {}
  ~Opened() { api_.Close(handle_); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  void* get() const { return handle_; }

 private:
  PipeClientApi& api_;
  void* const handle_;
};

// The token's user, and whether it is an elevated administrator when `admin` is given.
std::uint32_t ProcessUser(PipeClientApi& api, void* process, std::string* sid, bool* admin) {
  void* token = nullptr;
  if (const auto rc = api.OpenToken(process, kTokenQuery, &token); rc != 0) return rc;
  const Opened opened(api, token);
  if (const auto rc = api.TokenUser(token, sid); rc != 0) return rc;
  return admin != nullptr ? api.TokenIsAdmin(token, admin) : 0;
}

}  // namespace

core::Result<tunnelrpc::Peer> AuthorizePipeClient(net::Conn& conn, PipeClientApi& api,
                                                  wfp::ProcessIdentity& identity) {
  auto* pipe = dynamic_cast<PipeEndpoint*>(&conn);
  if (pipe == nullptr) return core::Fail("not a pipe");
  std::uint32_t pid = 0;
  if (const auto rc = api.ClientProcessId(pipe->PipeHandle(), &pid); rc != 0) {
    return core::Fail(core::Error::Wrap("client pid: ", WindowsError(rc)));
  }
  void* handle = nullptr;
  if (const auto rc = api.OpenProcess(pid, kProcessQueryLimitedInformation, &handle); rc != 0) {
    return core::Fail(core::Error::Wrap(fmt::format("open client {}: ", pid), WindowsError(rc)));
  }
  const Opened process(api, handle);
  std::string image;
  if (const auto rc = api.ImagePath(process.get(), &image); rc != 0) {
    return core::Fail(core::Error::Wrap("client image: ", WindowsError(rc)));
  }
  const std::string client = CleanWindowsPath(image);
  auto own = identity.ExecutablePath();
  if (!own) return std::unexpected(own.error());
  if (!api.SamePathText(client, CleanWindowsPath(*own))) {
    return core::Fail(fmt::format("client {} is not {}", client, *own));
  }
  tunnelrpc::Peer peer;
  if (const auto rc = ProcessUser(api, process.get(), &peer.user, &peer.admin); rc != 0) {
    return core::Fail(core::Error::Wrap("client user: ", WindowsError(rc)));
  }
  peer.admin = peer.admin || peer.user == kLocalSystemSid;
  return peer;
}

core::Status CheckPipeServer(void* pipe, std::string_view name, PipeClientApi& api,
                             wfp::ProcessIdentity& identity) {
  const auto failed = [&](std::string_view what, std::uint32_t rc) {
    return core::Fail(core::Error::Wrap(fmt::format("dial {}: {}: ", name, what), WindowsError(rc)));
  };
  std::uint32_t pid = 0;
  if (const auto rc = api.ServerProcessId(pipe, &pid); rc != 0) return failed("server pid", rc);
  void* handle = nullptr;
  if (const auto rc = api.OpenProcess(pid, kProcessQueryLimitedInformation, &handle); rc != 0) {
    return failed(fmt::format("open server {}", pid), rc);
  }
  const Opened process(api, handle);
  std::string sid;
  if (const auto rc = ProcessUser(api, process.get(), &sid, nullptr); rc != 0) {
    return failed("server user", rc);
  }
  if (sid != kLocalSystemSid) {
    return core::Fail(fmt::format("dial {}: the pipe's server runs as {}, not LocalSystem", name, sid));
  }
  std::string image;
  if (const auto rc = api.ImagePath(process.get(), &image); rc != 0) {
    return failed("server image", rc);
  }
  auto own = identity.ExecutablePath();
  if (!own) return std::unexpected(own.error());
  const std::string server = CleanWindowsPath(image);
  if (!api.SamePathText(server, CleanWindowsPath(*own))) {
    return core::Fail(fmt::format("dial {}: the pipe's server is {}, not {}", name, server, *own));
  }
  return {};
}

}  // namespace hushway::platform::windows
