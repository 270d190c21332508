#include "platform/linux/nftables.h"

#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hushway::platform {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

core::Result<std::unique_ptr<NftSession>> NftSession::Open() {
  // The context's own socket, made the moment before the library makes it: where this one
  // cannot be made, the library would end the process.
  const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (probe < 0) {
    return core::Fail(
        core::Error::Wrap("nftables: open a netlink socket: ", core::SystemError(errno)));
  }
  ::close(probe);
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return core::Fail("nftables: cannot create a context");
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  return std::unique_ptr<NftSession>(new NftSession(ctx));
}

NftSession::~NftSession() { nft_ctx_free(ctx_); }

core::Result<std::string> NftSession::List(std::string_view command) {
  const std::string cmd(command);
  const int rc = nft_run_cmd_from_buffer(ctx_, cmd.c_str());
  // Each read of a buffer also empties it for the next command.
  std::string out = nft_ctx_get_output_buffer(ctx_);
  std::string err = Trim(nft_ctx_get_error_buffer(ctx_));
  if (rc != 0) {
    if (err.empty()) err = "command failed";
    return core::Fail("nftables: " + err);
  }
  return out;
}

core::Status NftSession::Run(std::string_view commands) {
  auto out = List(commands);
  if (!out) return std::unexpected(out.error());
  return {};
}

core::Status NftRun(std::string_view commands) {
  auto session = NftSession::Open();
  if (!session) return std::unexpected(session.error());
  return (*session)->Run(commands);
}

core::Result<std::string> NftList(std::string_view command) {
  auto session = NftSession::Open();
  if (!session) return std::unexpected(session.error());
  return (*session)->List(command);
}

}  // namespace hushway::platform
