// Feeds arbitrary lines to the server's request decoding and the client's response decoding.
// Whatever decodes must survive a trip through the encoder unchanged, and a request's
// argument is offered to every argument reader the server has.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tunnelrpc/protocol.h"

namespace {

using namespace hushway::tunnelrpc;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Request(std::string_view line) {
  auto r = DecodeRequest(line);
  if (!r) return;
  const std::string encoded = EncodeRequest(*r);
  Check(encoded.find('\n') == std::string::npos);
  auto again = DecodeRequest(encoded);
  Check(again && again->ID == r->ID && again->Method == r->Method && again->Args == r->Args);
  (void)Quote(r->Method);

  connectArgs c;
  credArgs cred;
  policyArgs p;
  identityArgs id;
  std::string s;
  bool b = false;
  std::vector<std::string> list;
  (void)DecodeArgs(r->Args, c);
  (void)DecodeArgs(r->Args, cred);
  if (DecodeArgs(r->Args, p)) (void)BudgetFromSeconds(p.BudgetSec);
  (void)DecodeArgs(r->Args, id);
  (void)DecodeArgs(r->Args, s);
  (void)DecodeArgs(r->Args, b);
  (void)DecodeArgs(r->Args, list);
}

void Response(std::string_view line) {
  auto r = DecodeResponse(line);
  if (!r) return;
  const std::string encoded = EncodeResponse(*r);
  Check(encoded.find('\n') == std::string::npos);
  auto again = DecodeResponse(encoded);
  Check(again && again->ID == r->ID && again->Result == r->Result && again->Err == r->Err &&
        again->Event == r->Event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Request(line);
  Response(line);
  return 0;
}
