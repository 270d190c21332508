/*
 * Hands a command text to libnftables and returns what it printed or why it failed. Both public
 * calls go through Run, which creates a context, buffers its output and errors, runs the text and
 * copies the result out before the context is freed.
 */
#include "platform/linux/nftables.h"

#include <nftables/libnftables.h>

#include <memory>

namespace hushway::platform {
namespace {

struct CtxFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};
using Ctx = std::unique_ptr<nft_ctx, CtxFree>;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

core::Result<std::string> Run(std::string_view text) {
  Ctx ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return core::Fail("nftables: cannot create a context");
  // Without buffering, set before the run, the library would write to the process's stdout and
  // stderr.
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  // The library needs a terminated string, which a string_view does not promise.
  const std::string cmd(text);
  if (nft_run_cmd_from_buffer(ctx.get(), cmd.c_str()) != 0) {
    std::string err = Trim(nft_ctx_get_error_buffer(ctx.get()));
    if (err.empty()) err = "command failed";
    return core::Fail("nftables: " + err);
  }
  // The buffer belongs to the context, hence the copy.
  return std::string(nft_ctx_get_output_buffer(ctx.get()));
}

}  // namespace

core::Status NftRun(std::string_view commands) {
  auto out = Run(commands);
  if (!out) return std::unexpected(out.error());
  return {};
}

core::Result<std::string> NftList(std::string_view command) { return Run(command); }

}  // namespace hushway::platform
