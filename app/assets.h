// What the shell serves at the application's own origin: the page and the runtime module,
// both from inside the program.
#pragma once

#include <optional>
#include <string_view>

namespace hushway::app {

struct Asset {
  std::string_view mime;
  std::string_view bytes;
};

// The asset at `path` ("/", "/index.html", "/runtime.js"); nothing for any other path. A query
// or fragment is not part of `path`.
std::optional<Asset> FindAsset(std::string_view path);

}  // namespace hushway::app
