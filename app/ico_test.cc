#include "app/ico.h"

#include <gtest/gtest.h>

#include "app/embedded.h"

namespace hushway::app {
namespace {

std::vector<int> Sizes(std::string_view ico) {
  auto images = IcoImages(ico);
  EXPECT_TRUE(images.has_value()) << images.error().text();
  std::vector<int> sizes;
  for (const IcoImage& image : images.value_or(std::vector<IcoImage>{})) {
    sizes.push_back(image.size);
    EXPECT_EQ(image.png.substr(1, 3), "PNG");
  }
  return sizes;
}

TEST(Ico, TheEmbeddedIconsHoldEverySizeAsPng) {
  const std::vector<int> tray = {16, 20, 24, 32, 48};
  EXPECT_EQ(Sizes(embedded::TrayIcon()), tray);
  EXPECT_EQ(Sizes(embedded::TrayConnectedIcon()), tray);
  EXPECT_EQ(Sizes(embedded::AppIcon()), (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  EXPECT_NE(embedded::TrayIcon(), embedded::TrayConnectedIcon());
}

TEST(Ico, DamagedFilesFailWithTheirReason) {
  const std::string good(embedded::TrayIcon());
  std::string outside = good;
  outside[6 + 12] = '\xff';  // first entry's offset far past the end
  outside[6 + 13] = '\xff';
  std::string notPng = good;
  const std::size_t first = static_cast<std::uint8_t>(good[18]) |
                            static_cast<std::uint8_t>(good[19]) << 8;
  notPng[first + 1] = 'X';
  struct Case {
    const char* name;
    std::string ico;
    const char* error;
  } cases[] = {
      {"empty", "", "icon: not an ICO file"},
      {"cursor file", std::string("\0\0\2\0\1\0", 6), "icon: not an ICO file"},
      {"directory cut", good.substr(0, 30), "icon: directory truncated"},
      {"entry outside", outside, "icon: image 1 lies outside the file"},
      {"bitmap image", notPng, "icon: image 1 is not PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = IcoImages(c.ico);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace hushway::app
