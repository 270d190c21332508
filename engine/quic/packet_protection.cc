#include "engine/quic/packet_protection.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace hushway::quic {

// One libcrypto context behind an ngtcp2 handle. A handle holds a shared reference, so that
// pending protection can keep a context that ngtcp2 discards (an old key) alive.
struct CipherContext {
  explicit CipherContext(EVP_CIPHER_CTX* c) : evp(c) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(evp); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* const evp;
};

namespace {

using SharedContext = std::shared_ptr<CipherContext>;

void* NewHandle(EVP_CIPHER_CTX* evp) {
  return evp == nullptr ? nullptr : new SharedContext(std::make_shared<CipherContext>(evp));
}
const SharedContext& Shared(const void* handle) { return *static_cast<const SharedContext*>(handle); }
EVP_CIPHER_CTX* Ctx(const void* handle) { return Shared(handle)->evp; }
void FreeHandle(void* handle) { delete static_cast<SharedContext*>(handle); }

// RFC 9001's limits: 2^23 packets per AES-GCM key (2^62 for ChaCha20-Poly1305) and 2^52
// forgery attempts (2^36).
constexpr uint64_t kMaxEncryptionAesGcm = uint64_t{1} << 23;
constexpr uint64_t kMaxDecryptionFailureAesGcm = uint64_t{1} << 52;
constexpr uint64_t kMaxEncryptionChaCha = uint64_t{1} << 62;
constexpr uint64_t kMaxDecryptionFailureChaCha = uint64_t{1} << 36;

// RFC 9001 5.8: the key that authenticates Retry packets in version 1.
constexpr std::array<uint8_t, 16> kRetryKeyV1 = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};

// A context for `cipher` keyed with `key`; the nonce comes per packet.
EVP_CIPHER_CTX* NewAeadContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                               bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceLength, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

EVP_CIPHER_CTX* NewHpContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The cipher contexts of one direction, freed unless handed over to ngtcp2.
struct DirectionKeys {
  ngtcp2_crypto_aead_ctx aead{nullptr};
  ngtcp2_crypto_cipher_ctx hp{nullptr};
  SecretBuffer iv;

  ~DirectionKeys() {
    FreeHandle(aead.native_handle);
    FreeHandle(hp.native_handle);
  }
  void Release() {
    aead.native_handle = nullptr;
    hp.native_handle = nullptr;
  }
};

core::Status MakeDirection(const CipherSuite& suite, std::span<const uint8_t> secret, bool encrypt,
                           DirectionKeys& out) {
  PacketKeys keys = DerivePacketKeys(suite, secret);
  out.aead.native_handle = NewHandle(NewAeadContext(suite.aead_cipher(), keys.key.span(), encrypt));
  out.hp.native_handle = NewHandle(NewHpContext(suite.hp_cipher(), keys.hp.span()));
  out.iv = std::move(keys.iv);
  if (out.aead.native_handle == nullptr || out.hp.native_handle == nullptr) {
    return core::Fail(fmt::format("quic: setting up {} keys failed", suite.name));
  }
  return {};
}

core::Status Ngtcp2Failed(const char* what, int rv) {
  return core::Fail(fmt::format("quic: {} failed: {}", what, ngtcp2_strerror(rv)));
}

// AEAD protection of `length` bytes at `plaintext` into `dest` (tag after the ciphertext).
bool Seal(EVP_CIPHER_CTX* ctx, uint8_t* dest, const uint8_t* plaintext, size_t length,
          const uint8_t* nonce, const uint8_t* aad, size_t aad_length) {
  int len = 0;
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aad_length)) == 1 &&
         (length == 0 ||
          EVP_EncryptUpdate(ctx, dest, &len, plaintext, static_cast<int>(length)) == 1) &&
         EVP_EncryptFinal_ex(ctx, dest + length, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, dest + length) == 1;
}

// The header protection mask for `sample` (NGTCP2_HP_SAMPLELEN bytes into `dest`).
bool Mask(EVP_CIPHER_CTX* ctx, bool chacha, uint8_t* dest, const uint8_t* sample) {
  static constexpr uint8_t kZeros[NGTCP2_HP_SAMPLELEN] = {};
  int len = 0;
  if (chacha) {
    // ChaCha20 takes the sample as counter and nonce and encrypts zeros.
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, sample) == 1 &&
           EVP_EncryptUpdate(ctx, dest, &len, kZeros, NGTCP2_HP_SAMPLELEN) == 1;
  }
  return EVP_EncryptUpdate(ctx, dest, &len, sample, NGTCP2_HP_SAMPLELEN) == 1 &&
         len == NGTCP2_HP_SAMPLELEN;
}

// Where this thread's packet writes note their protection, while a ProtectLater lives.
struct Deferral {
  PendingProtection* pending = nullptr;
  const uint8_t* base = nullptr;
};
thread_local Deferral deferral;

}  // namespace

void PendingProtection::Hold(const SharedContext& context) {
  for (const auto& held : held_) {
    if (held == context) return;
  }
  held_.push_back(context);
}

core::Status PendingProtection::Apply(std::span<uint8_t> packets) {
  for (const Packet& p : packets_) {
    if (p.hp == nullptr || p.sample < p.start + 4 ||
        p.sample + NGTCP2_HP_SAMPLELEN > packets.size() ||
        p.start + p.header_length + p.payload_length + kAeadTagLength > packets.size()) {
      return core::Fail("quic: a packet's protection was left incomplete");
    }
    uint8_t* header = packets.data() + p.start;
    uint8_t* payload = header + p.header_length;
    if (!Seal(p.aead->evp, payload, payload, p.payload_length, p.nonce.data(), header,
              p.header_length)) {
      return core::Fail("quic: encrypting a packet failed");
    }
    uint8_t mask[NGTCP2_HP_SAMPLELEN];
    if (!Mask(p.hp->evp, p.chacha_hp, mask, packets.data() + p.sample)) {
      return core::Fail("quic: masking a packet's header failed");
    }
    // The packet number's length is in the first byte, which is still clear here; the number
    // ends the header, four bytes before the sample.
    const std::size_t pn_length = (header[0] & 0x03) + 1;
    uint8_t* pn = packets.data() + p.sample - 4;
    header[0] ^= mask[0] & ((header[0] & 0x80) != 0 ? 0x0f : 0x1f);
    for (std::size_t i = 0; i < pn_length; ++i) pn[i] ^= mask[1 + i];
  }
  return {};
}

std::vector<PendingProtection::ClearPacket> PendingProtection::ClearPackets(
    std::span<uint8_t> packets) const {
  std::vector<ClearPacket> out;
  for (const Packet& p : packets_) {
    if (p.start + p.header_length + p.payload_length > packets.size()) continue;
    out.push_back({packets.subspan(p.start, p.header_length),
                   packets.subspan(p.start + p.header_length, p.payload_length)});
  }
  return out;
}

void PendingProtection::Truncate(std::size_t n) {
  if (n < packets_.size()) packets_.resize(n);
}

void PendingProtection::Clear() {
  packets_.clear();
  held_.clear();
}

ProtectLater::ProtectLater(PendingProtection& pending, const uint8_t* base) {
  deferral = {&pending, base};
}

ProtectLater::~ProtectLater() { deferral = {}; }

ngtcp2_crypto_aead_ctx NewAeadCtx(const CipherSuite& suite, std::span<const uint8_t> key,
                                  bool encrypt) {
  return ngtcp2_crypto_aead_ctx{NewHandle(NewAeadContext(suite.aead_cipher(), key, encrypt))};
}

ngtcp2_crypto_cipher_ctx NewHpCtx(const CipherSuite& suite, std::span<const uint8_t> key) {
  return ngtcp2_crypto_cipher_ctx{NewHandle(NewHpContext(suite.hp_cipher(), key))};
}

ngtcp2_crypto_ctx MakeCryptoCtx(const CipherSuite& suite) {
  ngtcp2_crypto_ctx ctx{};
  ctx.aead.native_handle = const_cast<EVP_CIPHER*>(suite.aead_cipher());
  ctx.aead.max_overhead = kAeadTagLength;
  ctx.md.native_handle = const_cast<EVP_MD*>(suite.md());
  ctx.hp.native_handle = const_cast<EVP_CIPHER*>(suite.hp_cipher());
  const bool chacha = suite.aead == Aead::kChaCha20Poly1305;
  ctx.max_encryption = chacha ? kMaxEncryptionChaCha : kMaxEncryptionAesGcm;
  ctx.max_decryption_failure = chacha ? kMaxDecryptionFailureChaCha : kMaxDecryptionFailureAesGcm;
  return ctx;
}

int EncryptPacket(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
                  const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce,
                  size_t noncelen, const uint8_t* aad, size_t aadlen) {
  if (noncelen != kAeadNonceLength) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (const Deferral d = deferral; d.pending != nullptr) {
    if (dest != plaintext) std::memmove(dest, plaintext, plaintextlen);
    PendingProtection::Packet p;
    p.aead = Shared(aead_ctx->native_handle).get();
    p.start = static_cast<std::size_t>(aad - d.base);
    p.header_length = aadlen;
    p.payload_length = plaintextlen;
    std::memcpy(p.nonce.data(), nonce, kAeadNonceLength);
    d.pending->Hold(Shared(aead_ctx->native_handle));
    d.pending->packets_.push_back(p);
    return 0;
  }
  return Seal(Ctx(aead_ctx->native_handle), dest, plaintext, plaintextlen, nonce, aad, aadlen)
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

int DecryptPacket(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
                  const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce,
                  size_t noncelen, const uint8_t* aad, size_t aadlen) {
  if (ciphertextlen < kAeadTagLength || noncelen != kAeadNonceLength) return NGTCP2_ERR_DECRYPT;
  EVP_CIPHER_CTX* ctx = Ctx(aead_ctx->native_handle);
  const size_t n = ciphertextlen - kAeadTagLength;
  // The tag is copied out first: dest may be the ciphertext's own buffer.
  uint8_t tag[kAeadTagLength];
  std::memcpy(tag, ciphertext + n, kAeadTagLength);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadlen)) != 1 ||
      (n > 0 && EVP_DecryptUpdate(ctx, dest, &len, ciphertext, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, dest + n, &len) != 1) {
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int HeaderProtectionMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp,
                         const ngtcp2_crypto_cipher_ctx* hp_ctx, const uint8_t* sample) {
  const bool chacha = hp->native_handle == EVP_chacha20();
  if (const Deferral d = deferral;
      d.pending != nullptr && !d.pending->packets_.empty() && d.pending->packets_.back().hp == nullptr) {
    // The packet just noted: its mask comes once it is encrypted. A zero mask leaves the
    // header as it is until then.
    PendingProtection::Packet& p = d.pending->packets_.back();
    p.hp = Shared(hp_ctx->native_handle).get();
    p.chacha_hp = chacha;
    p.sample = static_cast<std::size_t>(sample - d.base);
    d.pending->Hold(Shared(hp_ctx->native_handle));
    std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
    return 0;
  }
  return Mask(Ctx(hp_ctx->native_handle), chacha, dest, sample) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

void DeleteAeadCtx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* aead_ctx, void*) {
  FreeHandle(aead_ctx->native_handle);
  aead_ctx->native_handle = nullptr;
}

void DeleteCipherCtx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* cipher_ctx, void*) {
  FreeHandle(cipher_ctx->native_handle);
  cipher_ctx->native_handle = nullptr;
}

int UpdateKey(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
              ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
              ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
              const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
              size_t secretlen, void*) {
  const ngtcp2_crypto_ctx* crypto = ngtcp2_conn_get_crypto_ctx(conn);
  const CipherSuite* suite = nullptr;
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    const CipherSuite* s = FindCipherSuite(id);
    if (s->aead_cipher() == crypto->aead.native_handle && s->md() == crypto->md.native_handle) {
      suite = s;
    }
  }
  if (suite == nullptr || secretlen != suite->hash_length) return NGTCP2_ERR_CALLBACK_FAILURE;

  const SecretBuffer next_rx = NextTrafficSecret(*suite, {current_rx_secret, secretlen});
  const SecretBuffer next_tx = NextTrafficSecret(*suite, {current_tx_secret, secretlen});
  const PacketKeys rx = DerivePacketKeys(*suite, next_rx.span());
  const PacketKeys tx = DerivePacketKeys(*suite, next_tx.span());
  EVP_CIPHER_CTX* rx_ctx = NewAeadContext(suite->aead_cipher(), rx.key.span(), false);
  EVP_CIPHER_CTX* tx_ctx = NewAeadContext(suite->aead_cipher(), tx.key.span(), true);
  if (rx_ctx == nullptr || tx_ctx == nullptr) {
    EVP_CIPHER_CTX_free(rx_ctx);
    EVP_CIPHER_CTX_free(tx_ctx);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::memcpy(rx_secret, next_rx.data(), secretlen);
  std::memcpy(tx_secret, next_tx.data(), secretlen);
  std::memcpy(rx_iv, rx.iv.data(), rx.iv.size());
  std::memcpy(tx_iv, tx.iv.data(), tx.iv.size());
  rx_aead_ctx->native_handle = NewHandle(rx_ctx);
  tx_aead_ctx->native_handle = NewHandle(tx_ctx);
  return 0;
}

core::Status InstallInitialKeys(ngtcp2_conn* conn, std::span<const uint8_t> dcid) {
  const CipherSuite& suite = InitialSuite();
  const ngtcp2_crypto_ctx ctx = MakeCryptoCtx(suite);
  ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);

  const InitialSecrets secrets = DeriveInitialSecrets(dcid);
  DirectionKeys rx, tx;
  if (auto ok = MakeDirection(suite, secrets.server.span(), false, rx); !ok) return ok;
  if (auto ok = MakeDirection(suite, secrets.client.span(), true, tx); !ok) return ok;
  if (int rv = ngtcp2_conn_install_initial_key(conn, &rx.aead, rx.iv.data(), &rx.hp, &tx.aead,
                                               tx.iv.data(), &tx.hp, rx.iv.size());
      rv != 0) {
    return Ngtcp2Failed("installing the Initial keys", rv);
  }
  rx.Release();
  tx.Release();

  ngtcp2_crypto_aead_ctx retry{NewHandle(NewAeadContext(suite.aead_cipher(), kRetryKeyV1, true))};
  if (retry.native_handle == nullptr) return core::Fail("quic: setting up the Retry key failed");
  ngtcp2_conn_set_retry_aead(conn, &ctx.aead, &retry);
  return {};
}

core::Status InstallTrafficKeys(ngtcp2_conn* conn, KeyLevel level, const CipherSuite& suite,
                                std::span<const uint8_t> rx_secret,
                                std::span<const uint8_t> tx_secret) {
  DirectionKeys rx, tx;
  if (auto ok = MakeDirection(suite, rx_secret, false, rx); !ok) return ok;
  if (auto ok = MakeDirection(suite, tx_secret, true, tx); !ok) return ok;
  int rv = 0;
  if (level == KeyLevel::kHandshake) {
    const ngtcp2_crypto_ctx ctx = MakeCryptoCtx(suite);
    ngtcp2_conn_set_crypto_ctx(conn, &ctx);
    rv = ngtcp2_conn_install_rx_handshake_key(conn, &rx.aead, rx.iv.data(), rx.iv.size(), &rx.hp);
    if (rv != 0) return Ngtcp2Failed("installing the Handshake read keys", rv);
    rx.Release();
    rv = ngtcp2_conn_install_tx_handshake_key(conn, &tx.aead, tx.iv.data(), tx.iv.size(), &tx.hp);
    if (rv != 0) return Ngtcp2Failed("installing the Handshake write keys", rv);
    tx.Release();
    return {};
  }
  rv = ngtcp2_conn_install_rx_key(conn, rx_secret.data(), rx_secret.size(), &rx.aead, rx.iv.data(),
                                  rx.iv.size(), &rx.hp);
  if (rv != 0) return Ngtcp2Failed("installing the 1-RTT read keys", rv);
  rx.Release();
  rv = ngtcp2_conn_install_tx_key(conn, tx_secret.data(), tx_secret.size(), &tx.aead, tx.iv.data(),
                                  tx.iv.size(), &tx.hp);
  if (rv != 0) return Ngtcp2Failed("installing the 1-RTT write keys", rv);
  tx.Release();
  return {};
}

}  // namespace hushway::quic
