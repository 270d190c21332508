// The one door to nftables: runs command texts through libnftables, each as one transaction,
// and returns the library's own error text on failure.
//
// A session holds one libnftables context, whose netlink socket is made once and belongs to
// the network namespace of the thread that opened it; later commands on it need no new
// descriptor, so a kill switch is replaced or removed at the descriptor limit too. Rules must
// name interfaces by name (oifname, iifname): an interface index makes libnftables open a
// socket of its own for every command. libnftables ends the process when it cannot make its
// socket, so Open first makes sure that a socket can be made, and fails instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct nft_ctx;

namespace hushway::platform {

class NftSession {
 public:
  static core::Result<std::unique_ptr<NftSession>> Open();
  ~NftSession();
  NftSession(const NftSession&) = delete;
  NftSession& operator=(const NftSession&) = delete;

  // Runs `commands` (nft syntax, several lines allowed) in one transaction: all or nothing.
  core::Status Run(std::string_view commands);
  // Runs a listing command and returns what nft prints.
  core::Result<std::string> List(std::string_view command);

 private:
  explicit NftSession(nft_ctx* ctx) : ctx_(ctx) {}
  nft_ctx* const ctx_;
};

// One command on a session of its own, in the calling thread's namespace.
core::Status NftRun(std::string_view commands);
core::Result<std::string> NftList(std::string_view command);

}  // namespace hushway::platform
