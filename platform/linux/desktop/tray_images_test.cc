#include "platform/linux/desktop/tray_images.h"

#include <gtest/gtest.h>

#include <array>

namespace hushway::platform {
namespace {

// The pixel at (x, y) as A, R, G, B.
std::array<int, 4> Pixel(const Pixmap& p, int x, int y) {
  const std::size_t at = (std::size_t(y) * p.width + x) * 4;
  return {std::uint8_t(p.argb[at]), std::uint8_t(p.argb[at + 1]), std::uint8_t(p.argb[at + 2]),
          std::uint8_t(p.argb[at + 3])};
}

TEST(TrayImages, EveryEmbeddedSizeDecodesToArgbWithTheStateColour) {
  auto images = EmbeddedTrayImages();
  ASSERT_TRUE(images.has_value()) << images.error().text();
  for (const auto* set : {&images->normal, &images->connected}) {
    std::vector<int> sizes;
    for (const Pixmap& p : *set) {
      sizes.push_back(p.width);
      EXPECT_EQ(p.height, p.width);
      EXPECT_EQ(p.argb.size(), std::size_t(p.width) * p.height * 4);
      EXPECT_EQ(Pixel(p, 0, 0)[0], 0) << "corner transparent at " << p.width;
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 48}));
  }
  // Just inside the shield's left edge, halfway down: slate when off, brand teal when on.
  const Pixmap& normal = images->normal.back();
  const Pixmap& connected = images->connected.back();
  EXPECT_EQ(Pixel(normal, 8, 24), (std::array<int, 4>{255, 0x5B, 0x67, 0x78}));
  EXPECT_EQ(Pixel(connected, 8, 24), (std::array<int, 4>{255, 0x0E, 0x9F, 0x8C}));
}

TEST(TrayImages, ADamagedIconFails) {
  auto r = PixmapsFromIco("not an icon");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "icon: not an ICO file");
}

}  // namespace
}  // namespace hushway::platform
