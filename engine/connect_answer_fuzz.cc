// Arbitrary bytes as the gateway's answer to the tunnel request: parsing must never crash,
// and a parsed configuration keeps its invariants.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/negotiate.h"
#include "tests/support/recording_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hushway::testing::RecordingConn conn({std::string(reinterpret_cast<const char*>(data), size)});
  hushway::net::BufferedReader reader(conn, 4096);
  auto cfg = hushway::engine::readConnectAnswer(reader);
  if (cfg && cfg->DefaultRoute != cfg->SplitInclude.empty()) std::abort();
  return 0;
}
