#include "platform/windows/page_host.h"

#include "app/assets.h"
#include "app/bridge.h"
#include "core/log.h"
#include "core/task.h"

namespace hushway::platform::windows {
namespace {

using core::json::Json;
using core::json::OrderedJson;

// The path of `url` when it is under the page's origin ("/" for the origin itself), without
// query or fragment; nothing for any other address.
std::optional<std::string_view> PagePath(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = url.substr(kPageOrigin.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::nullopt;  // "https://app.hushway.example/"
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

PageHost::PageHost(app::ShellHost& host, PageWindow& window, Dispatcher dispatch)
    : host_(host), window_(window), dispatch_(std::move(dispatch)) {}

std::string PageHost::StartURL(const app::WindowSettings& window) {
  return std::string(kPageOrigin) + window.startURL;
}

std::optional<PageResource> PageHost::Serve(std::string_view url) {
  const auto path = PagePath(url);
  if (!path) return std::nullopt;
  if (const auto asset = app::FindAsset(*path)) return PageResource{200, asset->mime, asset->bytes};
  return PageResource{404, {}, {}};
}

bool PageHost::MayNavigate(std::string_view url) { return PagePath(url).has_value(); }

void PageHost::Receive(std::string_view source, std::string_view text) {
  // Only the page at our own origin may call in; any other document is ignored.
  if (!MayNavigate(source)) return;
  auto call = app::ParsePageCall(text);
  if (!call) {
    core::logf("shell: {}", call.error().text());
    return;
  }
  if (const std::string_view method = app::AppMethod(call->name); !method.empty()) {
    calls_.Add(1);
    // Slow calls (a dialog, a probe) must not hold up the window or each other.
    core::Go("page call", calls_, [this, id = call->id, args = std::move(call->args),
                                   method = std::string(method)] {
      auto answer = host_.Call(method, args);
      if (finished_) return;
      dispatch_([this, script = app::ResolveScript(id, answer)] { Evaluate(script); });
    });
    return;
  }
  Evaluate(app::ResolveScript(call->id, WindowCall(call->name, call->args)));
}

void PageHost::Finish() {
  finished_ = true;
  calls_.Wait();
}

void PageHost::Evaluate(const std::string& script) {
  if (view_ != nullptr && !finished_) view_->Evaluate(script);
}

core::Result<OrderedJson> PageHost::WindowCall(const std::string& name, const Json& a) {
  if (name == "window.setSize" && a.size() == 2 && a[0].is_number_integer() &&
      a[1].is_number_integer()) {
    window_.SetSize(a[0].get<int>(), a[1].get<int>());
    return nullptr;
  }
  if (name == "window.getSize") {
    const auto [w, h] = window_.Size();
    return OrderedJson{{"w", w}, {"h", h}};
  }
  if (name == "window.unmaximise") {
    window_.Unmaximise();
    return nullptr;
  }
  if (name == "shell.openURL" && a.size() == 1 && a[0].is_string()) {
    // Only web addresses leave for the browser: another scheme could start any program.
    const std::string url = a[0].get<std::string>();
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      return core::Fail("only http and https addresses are opened");
    }
    if (auto st = window_.OpenURL(url); !st) return core::Fail(st.error());
    return nullptr;
  }
  return core::Fail("no shell operation " + name);
}

}  // namespace hushway::platform::windows
