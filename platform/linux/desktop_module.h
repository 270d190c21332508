// The desktop module (hushway-desktop.so) holds the window shell, the secret store's sealer,
// the account service's HTTPS client and the tray, with GTK, WebKitGTK, GdkPixbuf, libsecret
// and curl behind them. A
// window launch opens it from its place relative to the running program (set at build time,
// the same in the build tree as installed); it stays loaded until the process ends, because
// GTK cannot be unloaded.
#pragma once

#include "core/error.h"
#include "platform/linux/desktop/desktop_libraries.h"

namespace hushway::platform {

core::Result<DesktopLibraries> OpenDesktopModule();

}  // namespace hushway::platform
