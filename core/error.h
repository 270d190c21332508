// Error values that carry the text a person reads, an optional wrapped cause, and a kind for
// the few failures that callers tell apart. No exception crosses a library boundary: fallible
// operations return Result<T> or Status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace hushway::core {

enum class ErrorKind {
  kGeneric,
  kTimeout,             // a deadline or time limit expired
  kEndOfStream,         // the peer closed its side
  kTruncated,           // the stream ended without the peer's proper close (TLS close_notify)
  kClosed,              // the local side was closed
  kConnectionReset,     // the peer (or something on the path) reset the connection
  kConnectionRefused,   // the far end answered the connection attempt with a refusal
  kWouldBlock,          // a non-blocking socket has nothing to give or take now
  kCancelled,           // the operation was overtaken and abandoned
  kUnsupported,         // the system cannot do this here; the caller has another way
  kLoginRejected,       // the gateway refused the credentials
  kGatewayKeyMismatch,  // the gateway did not accept the knock
  kServiceNotRunning,
  kServiceRefused,
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  // The text becomes prefix + cause's text; the kind is the cause's, so a wrapped timeout is
  // still recognised as one.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The operating system's error as text ("connection refused"), with a kind where one applies.
Error SystemError(int code);

}  // namespace hushway::core
