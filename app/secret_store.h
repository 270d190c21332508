// The sealed secret store behind SaveSecret, LoadSecret and ClearSecrets (the page keeps the
// password and the session token here, never in its own storage), and the identity file with
// the device's two public keys.
//
// "secrets.json" in the data folder is one JSON object: secret name -> standard base64 of the
// sealed blob, keys in ascending order. Every save rewrites it whole through a temporary
// file and a rename, so a reader never sees half a file. One lock serialises the three
// operations of this object; nothing guards against a second process.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/sealer.h"
#include "engine/auth.h"

namespace hushway::app {

class SecretStore {
 public:
  // `dataFolder` is the per-user data folder, created owner-only when missing.
  SecretStore(std::unique_ptr<Sealer> sealer, std::filesystem::path dataFolder);

  // Stores `value` sealed under `name`, or removes `name` for an empty value. True when the
  // file was written; false (file untouched) when sealing or writing failed.
  bool SaveSecret(const std::string& name, const std::string& value);
  // The secret, or "" when it is absent or cannot be opened.
  std::string LoadSecret(const std::string& name);
  // Deletes the whole file.
  void ClearSecrets();

  // The identity keys in "strap.json", or the engine's keys written there when the file is
  // missing, damaged or holds an empty key. Plain JSON: public keys only.
  engine::StrapKeyPair loadOrInitSTRAP();

 private:
  std::filesystem::path secretsPath();
  std::map<std::string, std::string> loadSecrets();
  bool storeSecrets(const std::map<std::string, std::string>& secrets);

  const std::unique_ptr<Sealer> sealer_;
  const std::filesystem::path dataFolder_;
  std::mutex mu_;  // held for each whole read-modify-write of the secrets file
};

}  // namespace hushway::app
