#include "platform/windows/dpapi_sealer.h"

#include <windows.h>
#include <dpapi.h>

#include <fmt/format.h>

#include "hushway/build_settings.h"

namespace hushway::platform {
namespace {

// An empty input still points somewhere: DPAPI refuses a null buffer even of length zero.
DATA_BLOB Blob(std::span<const std::uint8_t> bytes) {
  static BYTE nothing = 0;
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   bytes.empty() ? &nothing : const_cast<BYTE*>(bytes.data())};
}

// Copies the system's output into memory of ours and frees the system's buffer at once,
// wiped first: an opened blob is a secret.
std::vector<std::uint8_t> takeBlob(DATA_BLOB& out) {
  std::vector<std::uint8_t> bytes(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  out.pbData = nullptr;
  return bytes;
}

core::Error DpapiError(std::string_view what) {
  return core::Error(fmt::format("{}: windows error {}", what, GetLastError()));
}

}  // namespace

core::Result<std::vector<std::uint8_t>> protectWithEntropy(std::span<const std::uint8_t> plain,
                                                           std::string_view entropy) {
  DATA_BLOB in = Blob(plain);
  DATA_BLOB extra = Blob({reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()});
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return core::Fail(DpapiError("CryptProtectData"));
  }
  return takeBlob(out);
}

core::Result<std::vector<std::uint8_t>> unprotectWithEntropy(std::span<const std::uint8_t> sealed,
                                                             std::string_view entropy) {
  DATA_BLOB in = Blob(sealed);
  DATA_BLOB extra = Blob({reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()});
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return core::Fail(DpapiError("CryptUnprotectData"));
  }
  return takeBlob(out);
}

core::Result<std::vector<std::uint8_t>> DpapiSealer::sealBytes(std::span<const std::uint8_t> plain) {
  return protectWithEntropy(plain, build::kDpapiEntropy);
}

core::Result<std::vector<std::uint8_t>> DpapiSealer::unsealBytes(
    std::span<const std::uint8_t> sealed) {
  return unprotectWithEntropy(sealed, build::kDpapiEntropy);
}

std::unique_ptr<app::Sealer> newPlatformSealer() { return std::make_unique<DpapiSealer>(); }

}  // namespace hushway::platform
