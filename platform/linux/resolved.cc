/*
 * Sets a link's DNS servers by calling systemd-resolved over D-Bus. Connect opens the bus and
 * succeeds if the service's name has an owner; otherwise NewResolverManager falls back to
 * rewriting resolv.conf. Set, Flush and Revert each build a message with NewCall, append its
 * arguments and send it with Call, which waits for the answer. They share one connection and take
 * the mutex for the whole operation, since an sd-bus connection must not be used by two threads at
 * once.
 */
#include "platform/linux/resolved.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

#include "core/log.h"
#include "platform/linux/resolv_conf.h"

namespace hushway::platform {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// In microseconds, so five seconds for each call. Set makes up to three calls under the lock and
// can hold it for about fifteen.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// Prefers the text that came with the D-Bus error; without one, the negative errno in `r` is
// turned into a system error.
core::Error BusError(std::string_view what, int r, const sd_bus_error& err) {
  if (err.message) return core::Error(fmt::format("{}: {}", what, err.message));
  return core::Error::Wrap(fmt::format("{}: ", what), core::SystemError(-r));
}

// Owns one message reference. A move leaves null behind, which sd-bus accepts in unref, and the
// declared move constructor rules out copies, so a reference is dropped once.
struct Msg {
  sd_bus_message* m = nullptr;
  Msg() = default;
  Msg(Msg&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  Msg& operator=(Msg&&) = delete;
  ~Msg() { sd_bus_message_unref(m); }
};
struct Err {
  // sd-bus expects an error to be in this empty state before a call fills it.
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Err() { sd_bus_error_free(&e); }
};

// Sends a prepared call and waits for its reply.
core::Status Call(sd_bus* bus, sd_bus_message* m, std::string_view what) {
  Err err;
  Msg reply;
  const int r = sd_bus_call(bus, m, kCallTimeoutUsec, &err.e, &reply.m);
  if (r < 0) return std::unexpected(BusError(what, r, err.e));
  return {};
}

core::Result<Msg> NewCall(sd_bus* bus, const char* method) {
  Msg m;
  const int r = sd_bus_message_new_method_call(bus, &m.m, kService, kPath, kManager, method);
  if (r < 0) {
    return std::unexpected(
        core::Error::Wrap(fmt::format("resolved {}: ", method), core::SystemError(-r)));
  }
  return m;
}

core::Status AppendServers(sd_bus_message* m, int ifindex,
                           const std::vector<core::IPAddr>& resolvers) {
  int r = sd_bus_message_append(m, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
  for (const auto& a : resolvers) {
    if (r < 0) break;
    r = sd_bus_message_open_container(m, 'r', "iay");
    if (a.Is4()) {
      const auto b = a.V4Bytes();
      if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
    } else {
      if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET6);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', a.Bytes16().data(), 16);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r < 0) {
    return std::unexpected(core::Error::Wrap("resolved SetLinkDNS: ", core::SystemError(-r)));
  }
  return {};
}

}  // namespace

core::Result<std::unique_ptr<Resolved>> Resolved::Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    // Address and client mode have to be set before the start; a failed step skips the rest.
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    // `bus` may still be null here, which sd-bus accepts.
    sd_bus_flush_close_unref(bus);
    return std::unexpected(core::Error::Wrap("connect to D-Bus: ", core::SystemError(-r)));
  }
  // From here on the object owns the connection, so the error returns below close it through the
  // destructor.
  std::unique_ptr<Resolved> out(new Resolved(bus));
  Err err;
  Msg reply;
  // The question goes to the bus daemon itself, so asking does not start the service.
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &err.e, &reply.m, "s", kService);
  // An int, because sd-bus writes a "b" value as one; a bool would be too small.
  int has = 0;
  if (r >= 0) r = sd_bus_message_read(reply.m, "b", &has);
  if (r < 0) return std::unexpected(BusError("ask D-Bus for systemd-resolved", r, err.e));
  if (!has) return core::Fail("systemd-resolved is not running");
  return out;
}

Resolved::~Resolved() { sd_bus_flush_close_unref(bus_); }

core::Status Resolved::Set(int ifindex, const std::vector<core::IPAddr>& resolvers) {
  if (resolvers.empty()) return {};
  std::lock_guard lock(mu_);
  auto dns = NewCall(bus_, "SetLinkDNS");
  if (!dns) return std::unexpected(dns.error());
  // Servers come before the routing domain, so names are not sent to this link until it has
  // somewhere to ask.
  if (auto st = AppendServers(dns->m, ifindex, resolvers); !st) return st;
  if (auto st = Call(bus_, dns->m, "resolved SetLinkDNS"); !st) return st;

  auto domains = NewCall(bus_, "SetLinkDomains");
  if (!domains) return std::unexpected(domains.error());
  // "." as a routing-only domain is "~.": every lookup prefers this link.
  if (const int r = sd_bus_message_append(domains->m, "ia(sb)", ifindex, 1, ".", 1); r < 0) {
    return std::unexpected(core::Error::Wrap("resolved SetLinkDomains: ", core::SystemError(-r)));
  }
  if (auto st = Call(bus_, domains->m, "resolved SetLinkDomains"); !st) return st;

  // Older versions lack this call; "~." alone already routes every name.
  auto route = NewCall(bus_, "SetLinkDefaultRoute");
  if (route && sd_bus_message_append(route->m, "ib", ifindex, 1) >= 0) {
    // A failure here is logged for debugging and Set still succeeds.
    if (auto st = Call(bus_, route->m, "resolved SetLinkDefaultRoute"); !st) {
      core::dbgf("dns: {}", st.error().text());
    }
  }
  return {};
}

core::Status Resolved::Flush() {
  std::lock_guard lock(mu_);
  auto m = NewCall(bus_, "FlushCaches");
  if (!m) return std::unexpected(m.error());
  return Call(bus_, m->m, "resolved FlushCaches");
}

void Resolved::Revert(int ifindex) {
  std::lock_guard lock(mu_);
  auto m = NewCall(bus_, "RevertLink");
  // There is no result to return: a message that cannot be built is passed over, while a failed
  // call is logged.
  if (!m || sd_bus_message_append(m->m, "i", ifindex) < 0) return;
  if (auto st = Call(bus_, m->m, "resolved RevertLink"); !st) {
    core::logf("dns: {}", st.error().text());
  }
}

std::unique_ptr<ResolverManager> NewResolverManager(const std::filesystem::path& resolv_conf) {
  // Any failure to connect, not just an absent service, leads to the resolv.conf way.
  if (auto r = Resolved::Connect()) return std::move(*r);
  return std::make_unique<ResolvConf>(resolv_conf);
}

// The fixed loopback addresses systemd-resolved listens on; the bus is not asked, so no lock is
// taken.
std::vector<core::IPAddr> Resolved::LocalStubs() const {
  return {*core::IPAddr::Parse("127.0.0.53"), *core::IPAddr::Parse("127.0.0.54")};
}

}  // namespace hushway::platform
