// Reads one HTTP/1.1 response from a session's buffered reader: status line, headers, and a
// body framed by Content-Length, chunked coding or the end of the stream. Only the first
// kMaxBodyBytes of the body are kept; the rest is read and dropped, so that afterwards the
// reader stands at the first byte of whatever the peer sends next (another response, or the
// first frames of a tunnel). Not supported: interim 1xx answers are returned as they are, and
// trailers of a chunked body are read but dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/net/buffered_reader.h"

namespace hushway::net {

inline constexpr std::size_t kMaxBodyBytes = 65536;
// A head with more header lines than this is refused rather than held in memory.
inline constexpr std::size_t kMaxHeaderLines = 256;

struct HttpHeader {
  std::string name;   // as received
  std::string value;  // surrounding white space removed
};

struct HttpResponse {
  std::string proto;       // "HTTP/1.1"
  int statusCode = 0;      // 200
  std::string status;      // code and reason as received: "404 Not Found"
  std::vector<HttpHeader> headers;  // in order, repeated names kept
  std::string body;        // at most the cap given to ReadHttpResponse
  // The peer will send nothing more on this stream: it said "Connection: close" (or spoke
  // HTTP/1.0 without keep-alive), or the body ran to the end of the stream.
  bool streamEnds = false;

  // The first value of `name`, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// Reads the head, then up to `bodyCap` bytes of the body, then discards the rest of the body.
// Errors: the stream's own (end of stream, deadline) and "http: ..." for a malformed answer.
core::Result<HttpResponse> ReadHttpResponse(BufferedReader& reader,
                                            std::size_t bodyCap = kMaxBodyBytes);

// True when a comma-separated header value lists `token` (any case): "keep-alive, Close".
bool HeaderHasToken(std::string_view value, std::string_view token);

bool EqualFold(std::string_view a, std::string_view b);
std::string AsciiLower(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace hushway::net
