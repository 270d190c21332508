// The tray's icons as the StatusNotifierItem carries them: every PNG of the embedded ICO files
// decoded to ARGB32 pixels, so the panel picks the size it draws.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/linux/status_notifier.h"

namespace hushway::platform {

// The images of an ICO file of PNG images.
core::Result<std::vector<Pixmap>> PixmapsFromIco(std::string_view ico);

// The normal and the connected tray icon the program carries.
core::Result<TrayImages> EmbeddedTrayImages();

}  // namespace hushway::platform
