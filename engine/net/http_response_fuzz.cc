// Feeds arbitrary bytes to the response reader as a stream of answers: it must never crash,
// keep more than its body cap, or loop without reading.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/net/http_response.h"
#include "tests/support/recording_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the cap, so small caps (and the drop path) are covered too.
  const std::size_t cap = size > 0 ? 1 + data[0] * 64 : hushway::net::kMaxBodyBytes;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  hushway::testing::RecordingConn conn({bytes.substr(size > 0 ? 1 : 0)});
  hushway::net::BufferedReader reader(conn, 4096);
  for (int i = 0; i < 16; ++i) {
    const std::size_t before = conn.unread() + reader.Buffered();
    auto r = hushway::net::ReadHttpResponse(reader, cap);
    if (!r) break;
    if (r->body.size() > cap) std::abort();
    if (conn.unread() + reader.Buffered() >= before) std::abort();
    (void)r->Header("Content-Type");
  }
  return 0;
}
