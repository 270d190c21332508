#include "platform/linux/desktop/secret_service_sealer.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace hushway::platform {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

const SecretSchema kKeySchema = {
    "net.corvane.Hushway.SealingKey",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const char* kPurpose = "secrets.json";
constexpr const char* kKeyLabel = "Corvane Hushway: key of the saved sign-in";

// Wipes the key when it goes out of scope.
struct KeyHolder {
  SealingKey key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

core::Error SecretServiceError(std::string_view what, GError* err) {
  core::Error e(fmt::format("secret service: {}: {}", what, err != nullptr ? err->message : "failed"));
  g_clear_error(&err);
  return e;
}

// The stored key; nothing when the Secret Service has none.
core::Result<std::optional<SealingKey>> LookupKey() {
  GError* err = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(&kKeySchema, nullptr, &err, "purpose", kPurpose, nullptr);
  if (err != nullptr) return core::Fail(SecretServiceError("look up the sealing key", err));
  if (value == nullptr) return std::optional<SealingKey>();
  gsize n = 0;
  const gchar* bytes = secret_value_get(value, &n);
  std::optional<SealingKey> key;
  if (n == SealingKey().size()) {
    key.emplace();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes), n, key->begin());
  }
  secret_value_unref(value);
  if (!key) return core::Fail("secret service: the stored sealing key has the wrong size");
  return key;
}

core::Status StoreKey(const SealingKey& key) {
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                        static_cast<gssize>(key.size()), "application/octet-stream");
  GError* err = nullptr;
  const gboolean ok = secret_password_store_binary_sync(&kKeySchema, SECRET_COLLECTION_DEFAULT,
                                                        kKeyLabel, value, nullptr, &err, "purpose",
                                                        kPurpose, nullptr);
  secret_value_unref(value);
  if (!ok) return core::Fail(SecretServiceError("store the sealing key", err));
  return {};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

core::Result<std::vector<std::uint8_t>> sealWithKey(const SealingKey& key,
                                                    std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(1 + kNonceBytes + plain.size() + kTagBytes);
  out[0] = kVersion;
  std::uint8_t* nonce = out.data() + 1;
  std::uint8_t* body = nonce + kNonceBytes;
  if (RAND_bytes(nonce, kNonceBytes) != 1) return core::Fail("seal: no random bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int last = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1) {
    return core::Fail("seal: AES-256-GCM failed");
  }
  return out;
}

core::Result<std::vector<std::uint8_t>> openWithKey(const SealingKey& key,
                                                    std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 1 + kNonceBytes + kTagBytes || sealed[0] != kVersion) {
    return core::Fail("open: not a sealed blob of this program");
  }
  const std::uint8_t* nonce = sealed.data() + 1;
  const auto body = sealed.subspan(1 + kNonceBytes, sealed.size() - 1 - kNonceBytes - kTagBytes);
  std::uint8_t tag[kTagBytes];
  std::copy_n(sealed.end() - kTagBytes, kTagBytes, tag);
  std::vector<std::uint8_t> out(body.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int last = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, body.data(), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &last) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return core::Fail("open: the blob was sealed under another key or is damaged");
  }
  return out;
}

core::Result<std::vector<std::uint8_t>> SecretServiceSealer::sealBytes(
    std::span<const std::uint8_t> plain) {
  auto stored = LookupKey();
  if (!stored) return std::unexpected(stored.error());
  KeyHolder k;
  if (*stored) {
    k.key = **stored;
    OPENSSL_cleanse((*stored)->data(), (*stored)->size());
  } else {
    if (RAND_bytes(k.key.data(), static_cast<int>(k.key.size())) != 1) {
      return core::Fail("seal: no random bytes for a key");
    }
    if (auto st = StoreKey(k.key); !st) return std::unexpected(st.error());
  }
  return sealWithKey(k.key, plain);
}

core::Result<std::vector<std::uint8_t>> SecretServiceSealer::unsealBytes(
    std::span<const std::uint8_t> sealed) {
  auto stored = LookupKey();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return core::Fail("open: the Secret Service holds no sealing key");
  KeyHolder k;
  k.key = **stored;
  OPENSSL_cleanse((*stored)->data(), (*stored)->size());
  return openWithKey(k.key, sealed);
}

std::unique_ptr<app::Sealer> newPlatformSealer() { return std::make_unique<SecretServiceSealer>(); }

}  // namespace hushway::platform
