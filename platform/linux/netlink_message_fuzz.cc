// Feeds arbitrary bytes to the netlink parsers: they must never read past the input, and every
// message and attribute they hand out must lie inside it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/linux/netlink_message.h"

namespace {

void Inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushway::platform::nl;
  const std::span<const std::uint8_t> in(data, size);
  auto msgs = SplitMessages(in);
  if (!msgs) return 0;
  for (const Message& m : *msgs) {
    Inside(m.payload, in);
    (void)ErrorCode(m);
    (void)ParseLink(m);
    (void)ParseAddr(m);
    (void)ParseRoute(m);
    for (std::size_t skip : {0, 12, 16}) {
      if (auto attrs = ParseAttrs(m.payload, skip)) {
        for (const Attr& a : *attrs) Inside(a.data, m.payload);
      }
    }
  }
  return 0;
}
