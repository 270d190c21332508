#include "app/bridge.h"

#include <fmt/format.h>

namespace hushway::app {
namespace {

using core::json::Json;
using core::json::OrderedJson;

// A JavaScript string literal holding `text`: JSON's string syntax, all ASCII, so nothing in
// the text can end the literal or be read as code.
std::string StringLiteral(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

core::Result<PageCall> ParsePageCall(std::string_view text) {
  auto parsed = core::json::Parse(text);
  if (!parsed) return core::Fail("page call: " + parsed.error().text());
  const Json& j = *parsed;
  if (!j.is_object()) return core::Fail("page call: not an object");
  PageCall call;
  const Json* id = core::json::Find(j, "id");
  const Json* name = core::json::Find(j, "call");
  const Json* args = core::json::Find(j, "args");
  if (id == nullptr || !id->is_number_integer()) return core::Fail("page call: no call id");
  if (name == nullptr || !name->is_string()) return core::Fail("page call: no name");
  if (args != nullptr && !args->is_null() && !args->is_array()) {
    return core::Fail("page call: arguments are not a list");
  }
  call.id = id->get<std::int64_t>();
  call.name = name->get<std::string>();
  if (args != nullptr && args->is_array()) call.args = *args;
  return call;
}

std::string_view AppMethod(std::string_view name) {
  if (!name.starts_with(kAppQualifier)) return {};
  return name.substr(kAppQualifier.size());
}

std::string ResolveScript(std::int64_t id, const core::Result<OrderedJson>& answer) {
  const std::string text = answer ? core::json::Dump(*answer) : answer.error().text();
  return fmt::format("window.__hushwayRuntime.resolve({},{},{});", id,
                     answer ? "true" : "false", StringLiteral(text));
}

std::string EventScript(std::string_view name, const OrderedJson& data) {
  return fmt::format("window.__hushwayRuntime.dispatch({},{});", StringLiteral(name),
                     StringLiteral(core::json::Dump(data)));
}

}  // namespace hushway::app
