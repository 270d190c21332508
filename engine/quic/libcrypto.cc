#include "engine/quic/libcrypto.h"

#include <openssl/err.h>

namespace hushway::quic {

std::string LibcryptoReason() {
  char reason[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  ERR_clear_error();
  return reason;
}

}  // namespace hushway::quic
