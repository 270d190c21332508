// Owning pointers for the libcrypto key objects the handshake uses, and the text of
// libcrypto's last error.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace hushway::quic {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// libcrypto's reason for the last failure, and the queue cleared for the next call.
std::string LibcryptoReason();

}  // namespace hushway::quic
