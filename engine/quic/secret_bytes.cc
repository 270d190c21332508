/*
 * Gives the secret types' destructors one wipe routine, backed by libcrypto.
 */
#include "engine/quic/secret_bytes.h"

#include <openssl/crypto.h>

namespace hushway::quic {

void WipeBytes(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace hushway::quic
