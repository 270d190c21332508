// ngtcp2's crypto callbacks on libcrypto: AEAD packet protection (AES-128-GCM, AES-256-GCM,
// ChaCha20-Poly1305), header protection masks, and the key installation steps that turn TLS
// traffic secrets into ngtcp2's cipher contexts for each encryption level.
//
// Cipher contexts handed to ngtcp2 are owned by it from a successful install on and freed
// through DeleteAeadCtx/DeleteCipherCtx; packets whose protection is still pending hold the
// contexts they need until it is applied. The functions below run under the lock of the
// connection that owns the ngtcp2_conn, PendingProtection::Apply on the thread that sends.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

struct CipherContext;

// The protection of packets that ngtcp2 wrote while a ProtectLater was in scope, noted so that
// another thread can apply it after the connection's lock is let go: encrypting is most of
// the cost of a packet. Packets are noted by their offset in the batch they were written to.
class PendingProtection {
 public:
  // Encrypts and then masks the header of each noted packet in `packets`, in place. A failure
  // leaves the packets unusable: none of them may be sent.
  core::Status Apply(std::span<uint8_t> packets);
  // Forgets the packets noted since the count was `n`: ngtcp2 did not hand them out.
  void Truncate(std::size_t n);
  // A noted packet in `packets` before Apply: the header, and the payload to be encrypted,
  // which may be rewritten in place at its length.
  struct ClearPacket {
    std::span<const uint8_t> header;
    std::span<uint8_t> payload;
  };
  std::vector<ClearPacket> ClearPackets(std::span<uint8_t> packets) const;
  void Clear();
  std::size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }

 private:
  friend int EncryptPacket(uint8_t*, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx*,
                           const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t);
  friend int HeaderProtectionMask(uint8_t*, const ngtcp2_crypto_cipher*,
                                  const ngtcp2_crypto_cipher_ctx*, const uint8_t*);
  struct Packet {
    CipherContext* aead = nullptr;
    CipherContext* hp = nullptr;  // none until the mask is asked for
    bool chacha_hp = false;
    std::size_t start = 0;  // the header, which is the associated data
    std::size_t header_length = 0;
    std::size_t payload_length = 0;
    std::size_t sample = 0;
    std::array<uint8_t, kAeadNonceLength> nonce{};
  };
  void Hold(const std::shared_ptr<CipherContext>& context);

  std::vector<Packet> packets_;
  // The contexts the packets use (almost always one of each kind), alive until Clear.
  std::vector<std::shared_ptr<CipherContext>> held_;
};

// While alive, packets ngtcp2 writes on this thread into the buffer that starts at `base` are
// left unprotected and noted in `pending`. Only around writing packets: ngtcp2 also encrypts
// to check a Retry's integrity tag, and needs that answer at once. Every packet a connection
// sends must be written this way, so that only the sending thread uses its packet keys.
class ProtectLater {
 public:
  ProtectLater(PendingProtection& pending, const uint8_t* base);
  ~ProtectLater();
  ProtectLater(const ProtectLater&) = delete;
  ProtectLater& operator=(const ProtectLater&) = delete;
};

// Initial keys from the client's destination connection id, for the client side; also sets
// the Initial crypto context and the Retry integrity AEAD.
core::Status InstallInitialKeys(ngtcp2_conn* conn, std::span<const uint8_t> dcid);

enum class KeyLevel { kHandshake, kApplication };
// Both directions of one level from the TLS traffic secrets (server = rx, client = tx).
core::Status InstallTrafficKeys(ngtcp2_conn* conn, KeyLevel level, const CipherSuite& suite,
                                std::span<const uint8_t> rx_secret,
                                std::span<const uint8_t> tx_secret);

}  // namespace hushway::quic
