// What the desktop module hands the program: the parts of the desktop application that need
// GTK, WebKitGTK, GdkPixbuf, libsecret or curl. The program opens the module (see
// platform/linux/desktop_module.h) and asks for them through the one C entry point below, so
// only a window launch maps those libraries.
#pragma once

#include <memory>

#include "app/desktop_link.h"
#include "app/http_client.h"
#include "app/sealer.h"
#include "app/shell.h"

namespace hushway::platform {

struct DesktopLibraries {
  std::unique_ptr<app::Shell> shell;
  std::unique_ptr<app::HttpClient> http;
  std::unique_ptr<app::Sealer> sealer;
  std::unique_ptr<app::DesktopLink> desktop;  // tray, notifications, start-up, Wi-Fi
};

}  // namespace hushway::platform

// Fills `out` with a fresh shell, HTTP client, sealer and desktop link.
extern "C" void hushway_desktop_libraries(hushway::platform::DesktopLibraries* out);
inline constexpr const char* kDesktopLibrariesEntry = "hushway_desktop_libraries";
