#include "platform/linux/desktop/tray_images.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/embedded.h"
#include "app/ico.h"

namespace hushway::platform {
namespace {

core::Result<Pixmap> Decode(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return core::Fail("icon: no PNG loader");
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                          png.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (decoded == nullptr) {
    const std::string why = error != nullptr ? error->message : "no image";
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    return core::Fail("icon: " + why);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, false, 0, 0, 0);  // a copy, 8 bits RGBA
  g_object_unref(loader);
  Pixmap p;
  p.width = gdk_pixbuf_get_width(rgba);
  p.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  p.argb.reserve(std::size_t(p.width) * p.height * 4);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const guchar* px = pixels + std::size_t(y) * stride + std::size_t(x) * 4;
      p.argb += {char(px[3]), char(px[0]), char(px[1]), char(px[2])};
    }
  }
  g_object_unref(rgba);
  return p;
}

}  // namespace

core::Result<std::vector<Pixmap>> PixmapsFromIco(std::string_view ico) {
  auto images = app::IcoImages(ico);
  if (!images) return core::Fail(images.error());
  std::vector<Pixmap> pixmaps;
  for (const app::IcoImage& image : *images) {
    auto p = Decode(image.png);
    if (!p) return core::Fail(p.error());
    pixmaps.push_back(std::move(*p));
  }
  return pixmaps;
}

core::Result<TrayImages> EmbeddedTrayImages() {
  auto normal = PixmapsFromIco(app::embedded::TrayIcon());
  if (!normal) return core::Fail(normal.error());
  auto connected = PixmapsFromIco(app::embedded::TrayConnectedIcon());
  if (!connected) return core::Fail(connected.error());
  return TrayImages{std::move(*normal), std::move(*connected)};
}

}  // namespace hushway::platform
