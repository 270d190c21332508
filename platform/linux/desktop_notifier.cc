#include "platform/linux/desktop_notifier.h"

#include <string_view>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "platform/linux/dbus_connect.h"

namespace hushway::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr std::uint64_t kCallTimeoutUs = 2'000'000;
constexpr std::int32_t kShortDisplayMs = 5000;

}  // namespace

std::string EscapeMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

DesktopNotifier::DesktopNotifier(std::string address, std::string appID)
    : address_(std::move(address)), appID_(std::move(appID)) {}

DesktopNotifier::~DesktopNotifier() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

void DesktopNotifier::Show(const std::string& title, const std::string& message) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (waiting_.size() >= kWaiting) waiting_.pop_front();
  waiting_.push_back({title, message});
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { core::recoverGo("notify", [this] { run(); }); });
    } catch (const std::system_error& e) {
      core::dbgf("notify: no thread: {}", e.what());
      waiting_.clear();
      return;
    }
  }
  cv_.notify_all();
}

void DesktopNotifier::run() {
  while (true) {
    Note note;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      note = std::move(waiting_.front());
      waiting_.pop_front();
    }
    deliver(note);
  }
}

bool DesktopNotifier::connect() {
  if (bus_ != nullptr && sd_bus_is_open(bus_) > 0) return true;
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  bodyMarkup_.reset();
  const int r = ConnectBus(address_, Bus::kSession, &bus_);
  if (r < 0) {
    core::dbgf("notify: no session bus: {}", core::SystemError(-r).text());
    bus_ = nullptr;
    return false;
  }
  sd_bus_set_method_call_timeout(bus_, kCallTimeoutUs);
  return true;
}

bool DesktopNotifier::bodyMarkup() {
  if (bodyMarkup_) return *bodyMarkup_;
  sd_bus_message* reply = nullptr;
  bool markup = false;
  if (sd_bus_call_method(bus_, kService, kPath, kService, "GetCapabilities", nullptr, &reply,
                         "") >= 0) {
    char** caps = nullptr;
    if (sd_bus_message_read_strv(reply, &caps) >= 0 && caps != nullptr) {
      for (char** c = caps; *c != nullptr; ++c) {
        markup = markup || std::string_view(*c) == "body-markup";
        free(*c);
      }
      free(caps);
    }
    sd_bus_message_unref(reply);
    bodyMarkup_ = markup;  // remembered only when the service answered
  }
  return markup;
}

void DesktopNotifier::deliver(const Note& note) {
  if (!connect()) return;
  const std::string body = bodyMarkup() ? EscapeMarkup(note.message) : note.message;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus_, kService, kPath, kService, "Notify", &error, nullptr,
                                   "susssasa{sv}i", "Corvane Hushway", 0u, appID_.c_str(),
                                   note.title.c_str(), body.c_str(), 0, 2, "desktop-entry", "s",
                                   appID_.c_str(), "suppress-sound", "b", 1, kShortDisplayMs);
  if (r < 0) {
    core::dbgf("notify: {}", error.message ? error.message : core::SystemError(-r).text());
  }
  sd_bus_error_free(&error);
}

}  // namespace hushway::platform
