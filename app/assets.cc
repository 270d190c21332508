#include "app/assets.h"

#include "app/embedded.h"

namespace hushway::app {

std::optional<Asset> FindAsset(std::string_view path) {
  if (path == "/" || path == "/index.html") {
    return Asset{"text/html; charset=utf-8", embedded::IndexHtml()};
  }
  if (path == "/runtime.js") return Asset{"text/javascript; charset=utf-8", embedded::RuntimeJs()};
  return std::nullopt;
}

}  // namespace hushway::app
