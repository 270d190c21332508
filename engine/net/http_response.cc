/*
 * Reads one HTTP response from a BufferedReader, leaving whatever follows a framed body for the
 * next read. ReadHttpResponse parses the status line, then the headers, and only then picks the
 * body framing, which depends on both. BodyReader hides that framing and yields plain body bytes
 * until a read returns 0. Bytes past the caller's cap are read and dropped, and streamEnds reports
 * that the stream can't carry another response.
 */
#include "engine/net/http_response.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace hushway::net {
namespace {

// Body framing, decided from the status and the headers.
enum class Framing { kNone, kLength, kChunked, kToEnd };

core::Error Malformed(std::string_view what) { return core::Error("http: " + std::string(what)); }

// Shares its kind with a plain end of stream; only the text tells a body cut short from a stream
// that ended elsewhere.
core::Error UnexpectedEnd() {
  return core::Error("unexpected EOF", core::ErrorKind::kEndOfStream);
}

// Takes lines ended by a bare LF as well as by CRLF. The result points into the caller's text,
// which must outlive it.
std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Eighteen digits stay below 10^18 and so fit 64 bits, which is why the from_chars result needs no
// check. Signs, spaces and lists such as "5, 5" are refused, and `out` is then left alone.
bool ParseDecimal(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

// Splits "HTTP/1.1 200 OK" at the first space: proto becomes "HTTP/1.1", statusCode 200 and status
// "200 OK", code included. The reason text may be missing.
core::Status ParseStatusLine(std::string_view line, HttpResponse& r) {
  line = StripLineEnd(line);
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/")) {
    return std::unexpected(Malformed("malformed status line"));
  }
  r.proto = std::string(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string_view code = rest.substr(0, 3);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A fourth character must be a space, so "2000" is refused and not read as 200.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), digit) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return std::unexpected(Malformed("malformed status code"));
  }
  r.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  r.status = std::string(TrimSpace(rest));
  return {};
}

// Consumes the blank line too, so on success the reader stands at the first body byte. Repeated
// names stay separate entries in order of arrival, which HeaderValues relies on.
core::Status ReadHeaders(BufferedReader& reader, std::vector<HttpHeader>& headers) {
  for (std::size_t count = 0;; ++count) {
    auto line = reader.ReadLine();
    if (!line) return std::unexpected(line.error());
    const std::string_view text = StripLineEnd(*line);
    if (text.empty()) return {};
    // Tested after the blank line, so exactly kMaxHeaderLines lines still pass. Folded lines count
    // although they add no entry.
    if (count >= kMaxHeaderLines) return std::unexpected(Malformed("too many header lines"));
    // An obsolete folded line continues the previous value.
    if (text.front() == ' ' || text.front() == '\t') {
      // Calling back() on an empty vector is undefined, so a fold with no header before it has to
      // fail here.
      if (headers.empty()) return std::unexpected(Malformed("malformed header line"));
      headers.back().value += ' ';
      headers.back().value += TrimSpace(text);
      continue;
    }
    // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(Malformed("malformed header line"));
    }
    headers.push_back({std::string(TrimSpace(text.substr(0, colon))),
                       std::string(TrimSpace(text.substr(colon + 1)))});
  }
}

// Works out the framing and, for kLength, the length.
core::Result<Framing> DecideFraming(const HttpResponse& r, std::uint64_t& length) {
  // These statuses have no body whatever their headers say, so they are settled first.
  if (r.statusCode / 100 == 1 || r.statusCode == 204 || r.statusCode == 304) return Framing::kNone;
  const auto te = r.HeaderValues("Transfer-Encoding");
  // Transfer-Encoding outranks Content-Length, which isn't even parsed when both are present.
  if (!te.empty()) {
    // Only a final "chunked" coding frames the body; anything else runs to the end.
    const std::string_view codings = te.back();
    // Without a comma rfind gives npos, and npos + 1 wraps to 0, so the whole value is taken;
    // "gzip, chunked" yields "chunked".
    const std::string_view last = TrimSpace(codings.substr(codings.rfind(',') + 1));
    return EqualFold(last, "chunked") ? Framing::kChunked : Framing::kToEnd;
  }
  const auto cl = r.HeaderValues("Content-Length");
  if (cl.empty()) return Framing::kToEnd;
  // Repeated lengths must agree: "5" and "5" give 5, while "5" and "6" fail. The address test
  // exempts the first value, which has nothing to be compared with.
  for (const auto& v : cl) {
    std::uint64_t n = 0;
    if (!ParseDecimal(v, n) || (&v != &cl.front() && n != length)) {
      return std::unexpected(Malformed("bad Content-Length"));
    }
    length = n;
  }
  return length == 0 ? Framing::kNone : Framing::kLength;
}

// Hands out the body's bytes in order, hiding its framing.
class BodyReader {
 public:
  BodyReader(BufferedReader& reader, Framing framing, std::uint64_t length)
      : reader_(reader), framing_(framing), left_(length) {}

  // Bytes read into `buf`; 0 at the end of the body.
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) {
    switch (framing_) {
      case Framing::kNone:
        return 0;
      case Framing::kLength:
        return ReadCounted(buf);
      case Framing::kChunked:
        return ReadChunked(buf);
      case Framing::kToEnd: {
        // Only a proper close ends such a body: a bare end of the TCP stream may be an
        // injected one, cutting the body short.
        auto n = reader_.Read(buf);
        if (!n && n.error().kind() == core::ErrorKind::kEndOfStream) return 0;
        if (!n && n.error().kind() == core::ErrorKind::kTruncated) {
          return std::unexpected(core::Error::Wrap("http: body cut short: ", n.error()));
        }
        return n;
      }
    }
    return 0;
  }

 private:
  // Serves both a kLength body and the data of one chunk. A short read just leaves more in left_
  // for the next call.
  core::Result<std::size_t> ReadCounted(std::span<std::uint8_t> buf) {
    if (left_ == 0) return 0;
    // Keeps the read from taking bytes that belong to the next chunk line or response: with left_
    // at 10, a 4096-byte buffer is cut to 10.
    if (buf.size() > left_) buf = buf.first(left_);
    auto n = reader_.Read(buf);
    if (!n) {
      // Bytes are still owed here, so the end of the stream is a failure and not the end of the
      // body.
      if (n.error().kind() == core::ErrorKind::kEndOfStream) return std::unexpected(UnexpectedEnd());
      return n;
    }
    left_ -= *n;
    return n;
  }

  // For "5\r\nhello\r\n0\r\n\r\n" the first call reads size 5 and up to five data bytes. Once
  // left_ is back at 0, the next call takes the line end after "hello", reads size 0, consumes the
  // final blank line and returns 0.
  core::Result<std::size_t> ReadChunked(std::span<std::uint8_t> buf) {
    // Reading on after the last chunk would eat into whatever follows the response.
    if (done_) return 0;
    if (left_ == 0) {
      // A line end is due after each chunk's data, but none comes before the first size line.
      if (started_) {
        if (auto ok = ExpectLineEnd(); !ok) return std::unexpected(ok.error());
      }
      started_ = true;
      auto size = ReadChunkSize();
      if (!size) return std::unexpected(size.error());
      if (*size == 0) {
        done_ = true;
        if (auto ok = SkipTrailers(); !ok) return std::unexpected(ok.error());
        return 0;
      }
      left_ = *size;
    }
    return ReadCounted(buf);
  }

  core::Result<std::string> Line() {
    auto line = reader_.ReadLine();
    if (!line && line.error().kind() == core::ErrorKind::kEndOfStream) {
      return std::unexpected(UnexpectedEnd());
    }
    return line;
  }

  // Drops any extension after ';', so "1a;x=y" gives 26. At most 15 hex digits are taken, which
  // keeps the size below 2^60.
  core::Result<std::uint64_t> ReadChunkSize() {
    auto line = Line();
    if (!line) return std::unexpected(line.error());
    std::string_view text = StripLineEnd(*line);
    text = TrimSpace(text.substr(0, text.find(';')));
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
    if (text.empty() || text.size() > 15 || ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(Malformed("bad chunk size"));
    }
    return size;
  }

  // Any text before the line feed means the data ran longer than the chunk's size said.
  core::Status ExpectLineEnd() {
    auto line = Line();
    if (!line) return std::unexpected(line.error());
    if (!StripLineEnd(*line).empty()) return std::unexpected(Malformed("chunk not ended by CRLF"));
    return {};
  }

  // Trailer fields are read only to be dropped; the blank line after them has to be consumed for
  // the reader to stand behind the response.
  core::Status SkipTrailers() {
    for (std::size_t count = 0;; ++count) {
      auto line = Line();
      if (!line) return std::unexpected(line.error());
      if (StripLineEnd(*line).empty()) return {};
      if (count >= kMaxHeaderLines) return std::unexpected(Malformed("too many trailer lines"));
    }
  }

  // Borrowed, so the reader must outlive this object.
  BufferedReader& reader_;
  Framing framing_;
  std::uint64_t left_;  // bytes left in the body (kLength) or in the current chunk
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

// Sizes are compared first because std::equal gets no end for `b`. The casts are needed since
// tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the same storage; text made only of blanks gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Compares whole list items, ignoring case: "keep-alive, Close" has the token "close", but
// "closed" does not.
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The first match wins. A missing header and one with an empty value look the same to the caller.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// bodyCap limits what is kept, not what is accepted: a longer body is cut there without an error.
// A 1xx response is returned like any other, so the caller has to call again for the final one.
core::Result<HttpResponse> ReadHttpResponse(BufferedReader& reader, std::size_t bodyCap) {
  HttpResponse r;
  auto status = reader.ReadLine();
  if (!status) return std::unexpected(status.error());
  if (auto ok = ParseStatusLine(*status, r); !ok) return std::unexpected(ok.error());
  if (auto ok = ReadHeaders(reader, r.headers); !ok) return std::unexpected(ok.error());

  std::uint64_t length = 0;
  auto framing = DecideFraming(r, length);
  if (!framing) return std::unexpected(framing.error());
  bool close = false;
  for (const auto& v : r.HeaderValues("Connection")) close = close || HeaderHasToken(v, "close");
  // HTTP/1.0 closes by default, so it takes an explicit keep-alive to leave the stream open.
  if (r.proto == "HTTP/1.0" && !HeaderHasToken(r.Header("Connection"), "keep-alive")) close = true;
  r.streamEnds = close || *framing == Framing::kToEnd;

  BodyReader body(reader, *framing, length);
  std::array<std::uint8_t, 4096> chunk;
  while (r.body.size() < bodyCap) {
    // With a cap of 5000, a full first read of 4096 bytes leaves 904 for the next, so the body
    // never outgrows the cap.
    const std::size_t want = std::min(chunk.size(), bodyCap - r.body.size());
    auto n = body.Read(std::span(chunk).first(want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return r;
    r.body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  // Past the cap: drop the rest so the next reader starts after this response. A failure
  // here leaves the stream unusable, which the flag tells the caller.
  while (true) {
    // Needed even when the body exactly fills the cap: in a chunked body the closing zero chunk is
    // still unread.
    auto n = body.Read(chunk);
    if (!n) {
      r.streamEnds = true;
      return r;
    }
    if (*n == 0) return r;
  }
}

}  // namespace hushway::net
