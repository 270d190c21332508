// The page shown in WebView2, the web view that ships with current Windows. The loader DLL is
// taken from the program's own folder at run time; the page and its runtime module come from
// inside the program through a web resource filter on the page's origin, never from disk.
// Windows only.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/shell.h"
#include "core/error.h"
#include "platform/windows/page_host.h"

namespace hushway::platform::windows {

// Starts WebView2 in `parent`'s client area and navigates to the page once it is ready.
// Fails at once, with a text for the user, when the loader DLL or the WebView2 runtime is
// missing. A failure while the runtime starts comes later through `failed`, on the main
// thread. `page` outlives the view; `userData` holds the page's storage and caches.
core::Result<std::unique_ptr<WebView>> OpenWebView2(HWND parent, const app::WindowSettings& window,
                                                    const std::filesystem::path& userData,
                                                    PageHost& page,
                                                    std::function<void(std::string)> failed);

}  // namespace hushway::platform::windows
