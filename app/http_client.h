// One HTTP exchange, as the account service client needs it: the platform layer sends it
// (libcurl on Linux, WinHTTP on Windows) with the system's roots and proxy settings, and no
// User-Agent of ours. Each call is a fresh client: nothing is kept between exchanges.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace hushway::app {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent only when the method is POST
  core::Duration timeout{};  // the whole exchange, from resolving the name to the last byte
  // The reply body is kept up to this many bytes; the exchange ends early past it.
  std::size_t bodyLimit = 0;
};

struct HttpReply {
  int status = 0;
  std::string reason;  // the reason phrase as received; may be empty
  std::string body;    // at most the request's bodyLimit bytes
  bool bodyTooLarge = false;  // more than bodyLimit bytes came; body holds the first ones

  // "429 Too Many Requests", or the bare code when no reason came.
  std::string StatusText() const {
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
  }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any reply with a status line is a reply, whatever its status. Fails when no reply came
  // within the time-out (the text then names the method and URL and what went wrong).
  // Safe to call from several threads at once.
  virtual core::Result<HttpReply> Exchange(const HttpRequest& request) = 0;
};

}  // namespace hushway::app
