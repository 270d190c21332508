// The wire between the page's runtime module (app/runtime.js) and a shell: the page posts one
// JSON text per call, {"id": n, "call": name, "args": [...]}, and the shell answers by
// evaluating a small call of the runtime's receiver in the page with JSON text as a string
// literal, never as markup or code. Names qualified "main.App." are the application's
// exported methods; "window." and "shell." names are the shell's own operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace hushway::app {

inline constexpr std::string_view kAppQualifier = "main.App.";

struct PageCall {
  std::int64_t id = 0;
  std::string name;  // as qualified by the page
  core::json::Json args = core::json::Json::array();
};

// Fails for anything but an object with an integer "id", a string "call" and, when present,
// an array "args".
core::Result<PageCall> ParsePageCall(std::string_view text);

// The method name of an application call ("Connect" for "main.App.Connect"); empty for
// other names.
std::string_view AppMethod(std::string_view name);

// Scripts the shell evaluates in the page: the answer to call `id` (its value, or the failure
// text that rejects the page's promise), and an event with its payload.
std::string ResolveScript(std::int64_t id, const core::Result<core::json::OrderedJson>& answer);
std::string EventScript(std::string_view name, const core::json::OrderedJson& data);

}  // namespace hushway::app
