#include "platform/linux/desktop/desktop_libraries.h"

#include "platform/linux/desktop/curl_http_client.h"
#include "platform/linux/desktop/linux_desktop.h"
#include "platform/linux/desktop/secret_service_sealer.h"
#include "platform/linux/desktop/shell_gtk.h"

extern "C" void hushway_desktop_libraries(hushway::platform::DesktopLibraries* out) {
  namespace platform = hushway::platform;
  out->shell = std::make_unique<platform::GtkShell>();
  out->http = platform::newPlatformHttpClient();
  out->sealer = platform::newPlatformSealer();
  out->desktop = platform::NewDesktopLink();
}
