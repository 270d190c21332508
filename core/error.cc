#include "core/error.h"

namespace hushway::core {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + cause.text_, cause.kind_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace hushway::core
