#include "app/ico.h"

#include <fmt/format.h>

#include <cstdint>

namespace hushway::app {
namespace {

std::uint32_t Le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

core::Result<std::vector<IcoImage>> IcoImages(std::string_view ico) {
  constexpr std::size_t kHeader = 6, kEntry = 16;
  if (ico.size() < kHeader || Le(ico, 0, 2) != 0 || Le(ico, 2, 2) != 1) {
    return core::Fail("icon: not an ICO file");
  }
  const std::size_t count = Le(ico, 4, 2);
  if (ico.size() < kHeader + count * kEntry) return core::Fail("icon: directory truncated");
  std::vector<IcoImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeader + i * kEntry;
    const std::size_t length = Le(ico, at + 8, 4), offset = Le(ico, at + 12, 4);
    if (offset > ico.size() || length > ico.size() - offset) {
      return core::Fail(fmt::format("icon: image {} lies outside the file", i + 1));
    }
    const std::string_view png = ico.substr(offset, length);
    if (!png.starts_with(kPngSignature)) {
      return core::Fail(fmt::format("icon: image {} is not PNG", i + 1));
    }
    // A stored 0 means 256 pixels.
    const int size = static_cast<std::uint8_t>(ico[at]);
    images.push_back({size == 0 ? 256 : size, png});
  }
  return images;
}

}  // namespace hushway::app
