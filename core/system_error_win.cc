#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"

namespace hushway::core {

// C runtime error numbers only; socket errors get their text in engine/net's Windows file.
Error SystemError(int code) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, code) != 0) buf[0] = '\0';
  ErrorKind kind = ErrorKind::kGeneric;
  if (code == ETIMEDOUT) kind = ErrorKind::kTimeout;
  return Error(buf[0] != '\0' ? buf : "error " + std::to_string(code), kind);
}

}  // namespace hushway::core
