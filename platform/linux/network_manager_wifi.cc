/*
 * Asks NetworkManager over D-Bus which access point is in use and turns the answer into a JSON
 * record. NetworkManagerWiFi connects, lists the devices, filters them by type and state, follows
 * the path of the active access point and returns the first record that can be read. The property
 * reads all go through Get, one blocking call each, and a failed read travels up as an empty
 * optional.
 */
#include "platform/linux/network_manager_wifi.h"

#include <systemd/sd-bus.h>

#include <optional>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "platform/linux/dbus_connect.h"

namespace hushway::platform {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr std::uint32_t kDeviceTypeWifi = 2;
constexpr std::uint32_t kDeviceActivated = 100;
constexpr std::uint32_t kPrivacy = 0x1;  // the access point's WEP-era encryption flag

core::json::OrderedJson Unavailable() {
  return {{"connected", false}, {"secured", false}, {"error", "unavailable"}};
}

// Owns the message of one property read. Strings and arrays read from it point into the message,
// so they must not be used after the Reply is gone. Unref accepts null, which covers a read that
// failed.
struct Reply {
  sd_bus_message* m = nullptr;
  ~Reply() { sd_bus_message_unref(m); }
};

// Reads one property into a reply positioned inside its variant.
bool Get(sd_bus* bus, const char* path, const char* interface, const char* name,
         const char* type, Reply& reply) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_get_property(bus, kService, path, interface, name, &error, &reply.m, type);
  sd_bus_error_free(&error);
  return r >= 0;
}

std::optional<std::uint32_t> GetU(sd_bus* bus, const char* path, const char* interface,
                                  const char* name) {
  Reply reply;
  std::uint32_t v = 0;
  if (!Get(bus, path, interface, name, "u", reply) || sd_bus_message_read(reply.m, "u", &v) < 0) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> GetPath(sd_bus* bus, const char* path, const char* interface,
                                   const char* name) {
  Reply reply;
  const char* v = nullptr;
  if (!Get(bus, path, interface, name, "o", reply) || sd_bus_message_read(reply.m, "o", &v) < 0) {
    return std::nullopt;
  }
  // Copied here because v points into the message that reply releases on return.
  return std::string(v);
}

std::optional<std::vector<std::string>> Devices(sd_bus* bus) {
  Reply reply;
  if (!Get(bus, "/org/freedesktop/NetworkManager", kService, "Devices", "ao", reply)) {
    return std::nullopt;
  }
  // An empty array gives an empty list, not nullopt: the caller reports the first as not connected
  // and the second as unavailable.
  std::vector<std::string> paths;
  if (sd_bus_message_enter_container(reply.m, 'a', "o") < 0) return std::nullopt;
  const char* path = nullptr;
  while (sd_bus_message_read(reply.m, "o", &path) > 0) paths.emplace_back(path);
  return paths;
}

// The record of an access point; nothing when it cannot be read.
std::optional<core::json::OrderedJson> AccessPointRecord(sd_bus* bus, const std::string& ap) {
  // Has to live until the name is copied, since bytes points into its message.
  Reply ssid;
  const void* bytes = nullptr;
  std::size_t size = 0;
  if (!Get(bus, ap.c_str(), kAccessPoint, "Ssid", "ay", ssid) ||
      sd_bus_message_read_array(ssid.m, 'y', &bytes, &size) < 0) {
    return std::nullopt;
  }
  const auto flags = GetU(bus, ap.c_str(), kAccessPoint, "Flags");
  const auto wpa = GetU(bus, ap.c_str(), kAccessPoint, "WpaFlags");
  const auto rsn = GetU(bus, ap.c_str(), kAccessPoint, "RsnFlags");
  if (!flags || !wpa || !rsn) return std::nullopt;
  core::json::OrderedJson record = {{"connected", true}};
  // Taken byte for byte, as the network announces it (at most 32 bytes).
  const std::string name(static_cast<const char*>(bytes), std::min<std::size_t>(size, 32));
  // A hidden network has an empty name; the key is then left out.
  if (!name.empty()) record["ssid"] = name;
  // One nonzero source is enough. WEP shows only in the privacy bit, so flags 0x1 with both others
  // 0 still counts as secured.
  record["secured"] = (*flags & kPrivacy) != 0 || *wpa != 0 || *rsn != 0;
  return record;
}

}  // namespace

core::json::OrderedJson NetworkManagerWiFi(const std::string& address) {
  sd_bus* bus = nullptr;
  if (const int r = ConnectBus(address, Bus::kSystem, &bus); r < 0) {
    core::dbgf("wifi: no system bus: {}", core::SystemError(-r).text());
    return Unavailable();
  }
  // Closes the connection on every return below, including the one inside the loop.
  struct Closer {
    sd_bus* bus;
    ~Closer() { sd_bus_flush_close_unref(bus); }
  } closer{bus};
  const auto devices = Devices(bus);
  if (!devices) return Unavailable();
  for (const std::string& device : *devices) {
    // An unreadable property is nullopt, which equals no number, so that device is skipped and the
    // search goes on.
    if (GetU(bus, device.c_str(), kDevice, "DeviceType") != kDeviceTypeWifi ||
        GetU(bus, device.c_str(), kDevice, "State") != kDeviceActivated) {
      continue;
    }
    const auto ap = GetPath(bus, device.c_str(), kWireless, "ActiveAccessPoint");
    // D-Bus has no null object path; "/" stands for none.
    if (!ap || *ap == "/") continue;
    // The access point can vanish after its path was read; the next device is tried then.
    if (auto record = AccessPointRecord(bus, *ap)) return *record;
  }
  return {{"connected", false}, {"secured", false}};
}

}  // namespace hushway::platform
