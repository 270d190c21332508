/*
 * Keeps named secrets as sealed, base64-coded entries of one JSON file, and the two public keys in
 * another. A save reads the file, seals and encodes the value, writes a temporary file and renames
 * it; a load reads, decodes and unseals. loadSecrets and storeSecrets do not lock, so their
 * callers hold the mutex around them. Nothing is cached: each call reads the file again.
 */
#include "app/secret_store.h"

#include <cctype>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "app/data_folder.h"
#include "core/json.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

constexpr std::string_view kSecretsFile = "secrets.json";
constexpr std::string_view kIdentityFile = "strap.json";

std::string Base64(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator and is
  // not in the count it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard alphabet with padding, nothing else (no white space, no line breaks).
std::optional<std::vector<std::uint8_t>> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Needed because EVP_DecodeBlock itself trims white space around the text.
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
      return std::nullopt;
    }
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; padding may only close the text.
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  // "WiI=" decodes to n = 3 with one padding character, which leaves the two real bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A view, not a copy: valid only while the characters behind `s` live.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

SecretStore::SecretStore(std::unique_ptr<Sealer> sealer, fs::path dataFolder)
    : sealer_(std::move(sealer)), dataFolder_(std::move(dataFolder)) {}

fs::path SecretStore::secretsPath() {
  (void)EnsureDataFolder(dataFolder_);
  return dataFolder_ / kSecretsFile;
}

// A missing, unreadable or malformed file gives an empty map, so the next save writes a file with
// just its own entry.
std::map<std::string, std::string> SecretStore::loadSecrets() {
  std::map<std::string, std::string> secrets;
  auto text = ReadWholeFile(secretsPath());
  if (!text) return secrets;
  auto doc = core::json::Parse(*text);
  if (!doc || !doc->is_object()) return secrets;
  // An entry that is not a string is dropped; the others still count.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it->is_string()) secrets[it.key()] = it->get<std::string>();
  }
  return secrets;
}

bool SecretStore::storeSecrets(const std::map<std::string, std::string>& secrets) {
  const fs::path file = secretsPath();
  fs::path temp = file;
  // Same folder as the target, so the rename stays within one file system.
  temp += ".tmp";
  if (!WritePrivateFile(temp, core::json::Dump(Json(secrets)))) return false;
  std::error_code ec;
  fs::rename(temp, file, ec);
  return !ec;
}

bool SecretStore::SaveSecret(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  auto secrets = loadSecrets();
  // Removal needs no sealer, so it works even while sealing fails. An absent name still rewrites
  // the file and counts as success.
  if (value.empty()) {
    secrets.erase(name);
    return storeSecrets(secrets);
  }
  auto sealed = sealer_->sealBytes(Bytes(value));
  if (!sealed) return false;
  secrets[name] = Base64(*sealed);
  return storeSecrets(secrets);
}

std::string SecretStore::LoadSecret(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto secrets = loadSecrets();
  const auto it = secrets.find(name);
  if (it == secrets.end()) return "";
  auto blob = Unbase64(it->second);
  if (!blob) return "";
  auto plain = sealer_->unsealBytes(*blob);
  if (!plain) return "";
  return std::string(plain->begin(), plain->end());
}

void SecretStore::ClearSecrets() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::remove(secretsPath(), ec);  // a missing file is already clear
}

// Takes no lock, as the mutex covers the secrets file and not this one.
engine::StrapKeyPair SecretStore::loadOrInitSTRAP() {
  (void)EnsureDataFolder(dataFolder_);
  const fs::path file = dataFolder_ / kIdentityFile;
  if (auto text = ReadWholeFile(file)) {
    if (auto doc = core::json::Parse(*text)) {
      engine::StrapKeyPair keys;
      // Read also finds the names in another letter case, such as "pub" and "dh"; a value that is
      // not a string fails.
      if (core::json::Read(*doc, "Pub", keys.pubkey) && core::json::Read(*doc, "DH", keys.dhPubkey) &&
          !keys.pubkey.empty() && !keys.dhPubkey.empty()) {
        return keys;
      }
    }
  }
  engine::StrapKeyPair keys = engine::STRAPKeys();
  core::json::OrderedJson doc = core::json::OrderedJson::object();
  doc["Pub"] = keys.pubkey;
  doc["DH"] = keys.dhPubkey;
  (void)WritePrivateFile(file, core::json::Dump(doc));  // the keys serve this run either way
  return keys;
}

}  // namespace hushway::app
