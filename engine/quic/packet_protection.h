// ngtcp2's crypto callbacks on libcrypto: AEAD packet protection (AES-128-GCM, AES-256-GCM,
// ChaCha20-Poly1305), header protection masks, and the key installation steps that turn TLS
// traffic secrets into ngtcp2's cipher contexts for each encryption level.
//
// Cipher contexts handed to ngtcp2 are owned by it from a successful install on and freed
// through DeleteAeadCtx/DeleteCipherCtx. Every function here runs under the lock of the
// connection that owns the ngtcp2_conn.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <span>

#include "core/error.h"
#include "engine/quic/key_schedule.h"

namespace hushway::quic {

// The ngtcp2 description of a suite: AEAD, hash, header protection cipher and limits.
ngtcp2_crypto_ctx MakeCryptoCtx(const CipherSuite& suite);

// Cipher contexts for a packet key and a header protection key; nullptr handles on failure.
// The caller frees them with DeleteAeadCtx/DeleteCipherCtx unless ngtcp2 took them.
ngtcp2_crypto_aead_ctx NewAeadCtx(const CipherSuite& suite, std::span<const uint8_t> key,
                                  bool encrypt);
ngtcp2_crypto_cipher_ctx NewHpCtx(const CipherSuite& suite, std::span<const uint8_t> key);

// Callbacks for ngtcp2_callbacks.
int EncryptPacket(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                  const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* plaintext,
                  size_t plaintextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                  size_t aadlen);
int DecryptPacket(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                  const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* ciphertext,
                  size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                  size_t aadlen);
int HeaderProtectionMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp,
                         const ngtcp2_crypto_cipher_ctx* hp_ctx, const uint8_t* sample);
void DeleteAeadCtx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data);
void DeleteCipherCtx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* cipher_ctx, void* user_data);
int UpdateKey(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
              ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
              ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
              const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
              size_t secretlen, void* user_data);

// Initial keys from the client's destination connection id, for the client side; also sets
// the Initial crypto context and the Retry integrity AEAD.
core::Status InstallInitialKeys(ngtcp2_conn* conn, std::span<const uint8_t> dcid);

enum class KeyLevel { kHandshake, kApplication };
// Both directions of one level from the TLS traffic secrets (server = rx, client = tx).
core::Status InstallTrafficKeys(ngtcp2_conn* conn, KeyLevel level, const CipherSuite& suite,
                                std::span<const uint8_t> rx_secret,
                                std::span<const uint8_t> tx_secret);

}  // namespace hushway::quic
