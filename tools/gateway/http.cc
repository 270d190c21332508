/*
 * Turns the bytes of a buffered connection into one parsed request, and an answer back into bytes.
 * ReadHttpRequest takes the request line, the header lines up to the blank one, then exactly
 * Content-Length bytes of body. After a success the reader therefore stands at the next request
 * and can be passed in again; after an error it may stand in the middle of one. The reading code
 * finds the body length with the same Header lookup that callers use.
 */
#include "tools/gateway/http.h"

#include <charconv>

#include <fmt/format.h>

namespace hushway::gateway {
namespace {

std::string_view StripLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (net::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// Cookie names are compared exactly, while header names ignore case. The first match wins, and a
// piece without '=' is skipped.
std::string HttpRequest::Cookie(std::string_view name) const {
  for (const auto& h : headers) {
    if (!net::EqualFold(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = net::TrimSpace(rest.substr(0, semi));
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return {};
}

core::Result<HttpRequest> ReadHttpRequest(net::BufferedReader& reader) {
  HttpRequest req;
  auto first = reader.ReadLine();
  if (!first) return std::unexpected(first.error());
  const std::string_view line = StripLineEnd(*first);
  const std::size_t a = line.find(' ');
  const std::size_t b = line.rfind(' ');
  // a == b means a single space, as in "GET /", so the protocol is absent. Searching from both
  // ends leaves further spaces inside the target.
  if (a == std::string_view::npos || a == b) return core::Fail("http: malformed request line");
  req.method = std::string(line.substr(0, a));
  req.target = std::string(line.substr(a + 1, b - a - 1));
  req.proto = std::string(line.substr(b + 1));

  for (std::size_t count = 0;; ++count) {
    auto next = reader.ReadLine();
    if (!next) return std::unexpected(next.error());
    const std::string_view text = StripLineEnd(*next);
    if (text.empty()) break;
    const std::size_t colon = text.find(':');
    // The blank line is tested first, so exactly kMaxHeaderLines headers still pass.
    if (colon == std::string_view::npos || count >= net::kMaxHeaderLines) {
      return core::Fail("http: malformed header line");
    }
    req.headers.push_back({std::string(net::TrimSpace(text.substr(0, colon))),
                           std::string(net::TrimSpace(text.substr(colon + 1)))});
  }

  const std::string length = req.Header("Content-Length");
  if (length.empty()) return req;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  // from_chars stops at the first non-digit, so the end check refuses "12x". The size limit must
  // hold before the resize below allocates.
  if (ec != std::errc() || end != length.data() + length.size() || n > kMaxRequestBody) {
    return core::Fail("http: bad Content-Length");
  }
  req.body.resize(n);
  if (auto ok = reader.ReadFull({reinterpret_cast<std::uint8_t*>(req.body.data()), n}); !ok) {
    return std::unexpected(ok.error());
  }
  return req;
}

std::string HttpReply::Format() const {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, reason);
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

HttpReply NotFoundPage(bool close) {
  HttpReply r;
  r.code = 404;
  r.reason = "Not Found";
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = "<html><head><title>404 Not Found</title></head><body><center><h1>404 Not Found</h1>"
           "</center></body></html>\n";
  r.close = close;
  return r;
}

}  // namespace hushway::gateway
