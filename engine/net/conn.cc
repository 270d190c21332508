/*
 * Builds the errors that streams report for timeouts, end of stream, truncation and closing, each
 * with its own kind for callers to branch on.
 */
#include "engine/net/conn.h"

namespace hushway::net {

core::Error TimeoutError() { return core::Error("i/o timeout", core::ErrorKind::kTimeout); }
core::Error EndOfStreamError() { return core::Error("EOF", core::ErrorKind::kEndOfStream); }
core::Error TruncatedError() {
  return core::Error("EOF without TLS close_notify", core::ErrorKind::kTruncated);
}
core::Error ClosedError() {
  return core::Error("use of closed network connection", core::ErrorKind::kClosed);
}

}  // namespace hushway::net
