// The gateway's HTTP/1.1: reading one request (head and a Content-Length body) and writing
// one answer. Only what the client sends is supported: no chunked request bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/http_response.h"

namespace hushway::gateway {

// Larger request bodies are refused; login documents are a few hundred bytes.
inline constexpr std::size_t kMaxRequestBody = 65536;

struct HttpRequest {
  std::string method;  // "POST"
  std::string target;  // "/auth"
  std::string proto;   // "HTTP/1.1"
  std::vector<net::HttpHeader> headers;
  std::string body;

  std::string Header(std::string_view name) const;
  // The value of cookie `name` among all Cookie headers; empty when absent.
  std::string Cookie(std::string_view name) const;
};

core::Result<HttpRequest> ReadHttpRequest(net::BufferedReader& reader);

struct HttpReply {
  int code = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // adds "Connection: close"

  // The answer's bytes, with Content-Length (always) and Connection when closing.
  std::string Format() const;
};

// A small page, as an ordinary web server answers a path it does not serve.
HttpReply NotFoundPage(bool close = false);

}  // namespace hushway::gateway
