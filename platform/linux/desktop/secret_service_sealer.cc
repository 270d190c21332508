#include "platform/linux/desktop/secret_service_sealer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/task.h"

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

// Bounds the Secret Service calls of one seal or open: once kSecretServiceLimit has passed,
// the call under way is cancelled and fails. Without it each call waits for the D-Bus
// time-out (25 s) when the service takes calls and never answers.
class CallLimit {
 public:
  CallLimit() : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kSecretServiceLimit, [&] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~CallLimit() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* const cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread timer_;
};

core::Error SecretServiceError(std::string_view what, GError* err) {
  const std::string why = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                              ? fmt::format("no answer within {} s", kSecretServiceLimit.count())
                          : err != nullptr ? err->message
                                           : "failed";
  g_clear_error(&err);
  return core::Error(fmt::format("secret service: {}: {}", what, why));
}

// The stored key; nothing when the Secret Service has none. A key in a locked keyring is an
// error, never "no key": a new one beside it would leave everything sealed under it unreadable.
core::Result<std::optional<SealingKey>> LookupKey(const CallLimit& limit) {
  GError* err = nullptr;
  GList* items = secret_password_search_sync(&kKeySchema, SECRET_SEARCH_ALL, limit.cancellable(),
                                             &err, "purpose", kPurpose, nullptr);
  if (err != nullptr) return core::Fail(SecretServiceError("look up the sealing key", err));
  core::ScopeExit release([items] { g_list_free_full(items, g_object_unref); });
  if (items == nullptr) return std::optional<SealingKey>();
  for (GList* i = items; i != nullptr; i = i->next) {
    if (SECRET_IS_ITEM(i->data) && secret_item_get_locked(SECRET_ITEM(i->data))) {
      return core::Fail("secret service: the keyring that holds the sealing key is locked");
    }
  }
  SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(items->data),
                                                               limit.cancellable(), &err);
  if (err != nullptr) return core::Fail(SecretServiceError("read the sealing key", err));
  if (value == nullptr) return core::Fail("secret service: the sealing key has no value");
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

core::Status StoreKey(const SealingKey& key, const CallLimit& limit) {
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                        static_cast<gssize>(key.size()), "application/octet-stream");
  GError* err = nullptr;
  const gboolean ok = secret_password_store_binary_sync(
      &kKeySchema, SECRET_COLLECTION_DEFAULT, kKeyLabel, value, limit.cancellable(), &err,
      "purpose", kPurpose, nullptr);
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
  const CallLimit limit;
  auto stored = LookupKey(limit);
  if (!stored) return std::unexpected(stored.error());
  KeyHolder k;
  if (*stored) {
    k.key = **stored;
    OPENSSL_cleanse((*stored)->data(), (*stored)->size());
  } else {
    if (RAND_bytes(k.key.data(), static_cast<int>(k.key.size())) != 1) {
      return core::Fail("seal: no random bytes for a key");
    }
    if (auto st = StoreKey(k.key, limit); !st) return std::unexpected(st.error());
  }
  return sealWithKey(k.key, plain);
}

core::Result<std::vector<std::uint8_t>> SecretServiceSealer::unsealBytes(
    std::span<const std::uint8_t> sealed) {
  const CallLimit limit;
  auto stored = LookupKey(limit);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return core::Fail("open: the Secret Service holds no sealing key");
  KeyHolder k;
  k.key = **stored;
  OPENSSL_cleanse((*stored)->data(), (*stored)->size());
  return openWithKey(k.key, sealed);
}

std::unique_ptr<app::Sealer> newPlatformSealer() { return std::make_unique<SecretServiceSealer>(); }

}  // namespace hushway::platform
