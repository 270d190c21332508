#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace hushway::core {

Error SystemError(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  ErrorKind kind = ErrorKind::kGeneric;
  if (code == ETIMEDOUT) kind = ErrorKind::kTimeout;
  if (code == ECONNRESET || code == ECONNABORTED || code == EPIPE)
    kind = ErrorKind::kConnectionReset;
  if (code == ECONNREFUSED) kind = ErrorKind::kConnectionRefused;
  return Error(text, kind);
}

}  // namespace hushway::core
