#include "platform/linux/status_notifier.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "core/log.h"
#include "core/task.h"
#include "platform/linux/dbus_connect.h"

namespace hushway::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher answers at once; one that does not is taken as one without a host, which costs a
// tray start at most a window that did not need to open.
constexpr auto kHostAnswerLimit = std::chrono::milliseconds(250);

// The menu's items by id; 0 is the root holding the others.
enum Item : int { kRoot = 0, kStatus, kSeparator1, kShow, kAction, kSeparator2, kQuit };
constexpr int kLastItem = kQuit;
constexpr std::uint32_t kLayoutRevision = 1;  // the items never change, only their labels

int AppendString(sd_bus_message* m, const char* key, const std::string& value) {
  return sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
}

int AppendItemProperties(sd_bus_message* m, int id, const app::TrayLook& look) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  switch (id) {
    case kRoot:
      r = AppendString(m, "children-display", "submenu");
      break;
    case kStatus:
      r = AppendString(m, "label", look.status);
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "enabled", "b", 0);
      break;
    case kSeparator1:
    case kSeparator2:
      r = AppendString(m, "type", "separator");
      break;
    case kShow:
      r = AppendString(m, "label", "Show Hushway");
      break;
    case kAction:
      r = AppendString(m, "label", look.action);
      break;
    case kQuit:
      r = AppendString(m, "label", "Quit");
      break;
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// (ia{sv}av): the item, then its children down to `depth` more levels (-1: all).
int AppendLayout(sd_bus_message* m, int id, int depth, const app::TrayLook& look) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = AppendItemProperties(m, id, look);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (id == kRoot && depth != 0) {
    for (int child = kRoot + 1; r >= 0 && child <= kLastItem; ++child) {
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = AppendLayout(m, child, depth - 1, look);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int AppendPixmaps(sd_bus_message* m, const std::vector<Pixmap>* images) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (std::size_t i = 0; images != nullptr && r >= 0 && i < images->size(); ++i) {
    const Pixmap& p = (*images)[i];
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", p.width, p.height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

// The bus and the D-Bus face of the item and its menu. Every callback runs on the bus thread
// inside sd_bus_process, with the notifier's lock held.
struct StatusNotifier::Connection {
  sd_bus* bus = nullptr;
  ~Connection() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }

  static StatusNotifier& Self(void* userdata) { return *static_cast<StatusNotifier*>(userdata); }

  static int ItemProperty(sd_bus*, const char*, const char*, const char* property,
                          sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const StatusNotifier& self = Self(userdata);
    const std::string_view name = property;
    if (name == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (name == "Id") return sd_bus_message_append(reply, "s", "hushway");
    if (name == "Title") return sd_bus_message_append(reply, "s", "Corvane Hushway");
    if (name == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (name == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    if (name == "IconPixmap") {
      return AppendPixmaps(reply, self.look_.connected ? &self.images_.connected
                                                       : &self.images_.normal);
    }
    if (name.ends_with("Pixmap")) return AppendPixmaps(reply, nullptr);
    if (name == "ToolTip") {
      return sd_bus_message_append(reply, "(sa(iiay)ss)", "", 0, self.look_.tooltip.c_str(), "");
    }
    return sd_bus_message_append(reply, "s", "");  // the icon, overlay and attention names
  }

  static int Activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    StatusNotifier& self = Self(userdata);
    self.actionsDue_.push_back(self.actions_.show);
    return sd_bus_reply_method_return(m, "");
  }
  static int Ignore(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  static int MenuProperty(sd_bus*, const char*, const char*, const char* property,
                          sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string_view name = property;
    if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }

  static int GetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    if (parent < kRoot || parent > kLastItem) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "u", kLayoutRevision);
    if (r >= 0) r = AppendLayout(reply, parent, depth, Self(userdata).look_);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int GetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const void* data = nullptr;
    std::size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    std::vector<std::int32_t> ids(static_cast<const std::int32_t*>(data),
                                  static_cast<const std::int32_t*>(data) + size / 4);
    if (ids.empty()) {
      for (int id = kRoot; id <= kLastItem; ++id) ids.push_back(id);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (std::size_t i = 0; r >= 0 && i < ids.size(); ++i) {
      if (ids[i] < kRoot || ids[i] > kLastItem) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", ids[i]);
      if (r >= 0) r = AppendItemProperties(reply, ids[i], Self(userdata).look_);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // A "clicked" event on an item queues its action.
  static void Clicked(StatusNotifier& self, std::int32_t id, std::string_view event) {
    if (event != "clicked") return;
    if (id == kShow) self.actionsDue_.push_back(self.actions_.show);
    if (id == kAction) self.actionsDue_.push_back(self.actions_.toggle);
    if (id == kQuit) self.actionsDue_.push_back(self.actions_.quit);
  }
  static int Event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    std::int32_t id = 0;
    const char* event = nullptr;
    const int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    Clicked(Self(userdata), id, event);
    return sd_bus_reply_method_return(m, "");
  }
  static int EventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      std::int32_t id = 0;
      const char* event = nullptr;
      r = sd_bus_message_read(m, "is", &id, &event);
      if (r >= 0) Clicked(Self(userdata), id, event);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "ai", 0);
  }
  static int AboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  // A watcher that (re)appears learns of the item again, and says whether a host is there; a
  // watcher that goes takes the host with it.
  static int WatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    StatusNotifier& self = Self(userdata);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (*after == '\0') {
      self.hostShown_ = false;
      return 0;
    }
    self.bus_->registerItem(self.service_);
    self.bus_->askHost(self);
    return 0;
  }
  int registerItem(const std::string& service) {
    return sd_bus_call_method_async(bus, nullptr, kWatcher, kWatcherPath, kWatcher,
                                    "RegisterStatusNotifierItem", nullptr, nullptr, "s",
                                    service.c_str());
  }

  // Whether a host is registered comes back to HostAnswer; an error or no answer is no host.
  int askHost(StatusNotifier& self) {
    return sd_bus_call_method_async(bus, nullptr, kWatcher, kWatcherPath,
                                    "org.freedesktop.DBus.Properties", "Get", HostAnswer, &self,
                                    "ss", kWatcher, "IsStatusNotifierHostRegistered");
  }
  static int HostAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    StatusNotifier& self = Self(userdata);
    int registered = 0;
    if (const sd_bus_error* e = sd_bus_message_get_error(m); e != nullptr) {
      core::logf("tray: the StatusNotifierWatcher does not say whether a panel shows the item: {}",
                 e->message != nullptr ? e->message : e->name);
    } else if (sd_bus_message_read(m, "v", "b", &registered) < 0) {
      registered = 0;
    }
    self.hostShown_ = registered != 0;
    self.hostAnswered_ = true;
    self.hostAnswer_.notify_all();
    return 0;
  }
  // A panel registers its host, or one goes (others may stay: the watcher is asked again).
  static int HostChange(sd_bus_message* m, void* userdata, sd_bus_error*) {
    StatusNotifier& self = Self(userdata);
    if (sd_bus_message_is_signal(m, kWatcher, "StatusNotifierHostRegistered")) {
      self.hostShown_ = true;
    } else if (sd_bus_message_is_signal(m, kWatcher, "StatusNotifierHostUnregistered")) {
      self.bus_->askHost(self);
    }
    return 0;
  }

  int emit(const char* path, const char* interface, const char* member) {
    return sd_bus_emit_signal(bus, path, interface, member, "");
  }
  // The two labels that follow the state.
  int emitLabels(const app::TrayLook& look) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, kMenuPath, kMenuInterface,
                                      "ItemsPropertiesUpdated");
    if (r < 0) return r;
    r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
    const std::pair<int, const std::string*> labels[] = {{kStatus, &look.status},
                                                          {kAction, &look.action}};
    for (const auto& [id, label] : labels) {
      if (r >= 0) r = sd_bus_message_append(m, "(ia{sv})", id, 1, "label", "s", label->c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "a(ias)", 0);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    return r;
  }

  static const sd_bus_vtable kItem[];
  static const sd_bus_vtable kMenu[];
};

const sd_bus_vtable StatusNotifier::Connection::kItem[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", ItemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", ItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", ItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", ItemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", Ignore, 0),
    SD_BUS_METHOD("Activate", "ii", "", Activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", Ignore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable StatusNotifier::Connection::kMenu[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, 0),
    SD_BUS_METHOD("Event", "isvu", "", Event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

StatusNotifier::StatusNotifier(TrayImages images, const app::TrayLook& look,
                               app::TrayActions actions)
    : images_(std::move(images)), actions_(std::move(actions)), look_(look) {}

core::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::Start(const std::string& address,
                                                                    TrayImages images,
                                                                    const app::TrayLook& look,
                                                                    app::TrayActions actions) {
  std::unique_ptr<StatusNotifier> self(
      new StatusNotifier(std::move(images), look, std::move(actions)));
  auto c = std::make_unique<Connection>();
  int r = ConnectBus(address, Bus::kSession, &c->bus);
  if (r < 0) return core::Fail("tray: no session bus: " + core::SystemError(-r).text());
  self->service_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  // The slots are floating: they live as long as the bus.
  if ((r = sd_bus_add_object_vtable(c->bus, nullptr, kItemPath, kItemInterface, Connection::kItem,
                                    self.get())) < 0 ||
      (r = sd_bus_add_object_vtable(c->bus, nullptr, kMenuPath, kMenuInterface, Connection::kMenu,
                                    self.get())) < 0 ||
      (r = sd_bus_request_name(c->bus, self->service_.c_str(), 0)) < 0 ||
      (r = sd_bus_add_match(c->bus, nullptr,
                            "type='signal',sender='org.freedesktop.DBus',"
                            "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                            Connection::WatcherOwner, self.get())) < 0 ||
      (r = sd_bus_add_match(c->bus, nullptr,
                            "type='signal',path='/StatusNotifierWatcher',"
                            "interface='org.kde.StatusNotifierWatcher'",
                            Connection::HostChange, self.get())) < 0) {
    return core::Fail("tray: cannot publish the item: " + core::SystemError(-r).text());
  }
  // The bus itself says whether a watcher is there; the watcher is only told, without waiting
  // for its answer: one that never answers must not hold the window's start.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  r = sd_bus_call_method(c->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kWatcher);
  if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  if (r < 0 || !owned) {
    const std::string why = r < 0 ? (error.message ? error.message : core::SystemError(-r).text())
                                  : "none is running";
    sd_bus_error_free(&error);
    return core::Fail("tray: no StatusNotifierWatcher on the session bus: " + why);
  }
  if ((r = c->registerItem(self->service_)) < 0 || (r = c->askHost(*self)) < 0) {
    return core::Fail("tray: cannot register the item: " + core::SystemError(-r).text());
  }
  self->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wakeFd_ < 0) return core::Fail("tray: " + core::SystemError(errno).text());
  self->bus_ = std::move(c);
  self->thread_ = std::thread([s = self.get()] { core::recoverGo("tray", [s] { s->run(); }); });
  {
    std::unique_lock lock(self->mu_);
    self->hostAnswer_.wait_for(lock, kHostAnswerLimit, [&] { return self->hostAnswered_; });
  }
  if (!self->Shown()) {
    core::logf("tray: no panel shows the item yet (the StatusNotifierWatcher has no host)");
  }
  return self;
}

StatusNotifier::~StatusNotifier() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  bus_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void StatusNotifier::Show(const app::TrayLook& look) {
  {
    std::lock_guard lock(mu_);
    const app::TrayLook before = std::exchange(look_, look);
    if (!bus_) return;
    if (before.connected != look.connected) bus_->emit(kItemPath, kItemInterface, "NewIcon");
    if (before.tooltip != look.tooltip) bus_->emit(kItemPath, kItemInterface, "NewToolTip");
    if (before.status != look.status || before.action != look.action) bus_->emitLabels(look);
  }
  wake();  // the signals may wait for the socket to take them
}

void StatusNotifier::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void StatusNotifier::run() {
  while (true) {
    std::vector<std::function<void()>> due;
    std::array<pollfd, 2> fds{};
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      int r = 0;
      while ((r = sd_bus_process(bus_->bus, nullptr)) > 0) {
      }
      if (r < 0) {
        core::logf("tray: session bus lost: {}", core::SystemError(-r).text());
        return;
      }
      due.swap(actionsDue_);
      const int events = sd_bus_get_events(bus_->bus);
      fds[0] = {sd_bus_get_fd(bus_->bus), static_cast<short>(events < 0 ? POLLIN : events), 0};
      timeout = BusPollTimeout(bus_->bus);
    }
    // Actions reach the application only with the lock released.
    for (const auto& action : due) action();
    if (!due.empty()) continue;
    fds[1] = {wakeFd_, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      core::logf("tray: poll: {}", core::SystemError(errno).text());
      return;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    }
  }
}

}  // namespace hushway::platform
