// Reads the directory of an ICO file whose images are PNG files, as scripts/make-icons.sh
// makes them, so each system can take the sizes it wants from the same embedded icon.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"

namespace hushway::app {

struct IcoImage {
  int size = 0;           // width and height in pixels
  std::string_view png;   // a view into the ICO's bytes
};

// The images in directory order. Fails on a truncated file, an entry that points outside it,
// or an image that is not PNG.
core::Result<std::vector<IcoImage>> IcoImages(std::string_view ico);

}  // namespace hushway::app
