// The Wi-Fi record against a stand-in NetworkManager on a private bus.
#include "platform/linux/network_manager_wifi.h"

#include <gtest/gtest.h>

#include <deque>

#include "tests/support/fake_desktop_services.h"
#include "tests/support/private_bus.h"

namespace hushway::platform {
namespace {

using testing::PrivateBus;

// What one access point object serves. The ssid is raw bytes and need not be valid text; the
// defaults describe an open network with a hidden name.
struct FakeAccessPoint {
  std::string ssid;
  std::uint32_t flags = 0, wpa = 0, rsn = 0;
};

struct FakeDevice {
  std::uint32_t type;   // 1 ethernet, 2 Wi-Fi
  std::uint32_t state;  // 100 activated, 30 disconnected
  // The active access point: none ("/"), one that exists, or a path to nothing.
  std::optional<FakeAccessPoint> ap;
  // Keeps the path on the device but registers no object there, as when an access point disappears
  // between two reads.
  bool apGone = false;
  std::string apPath = "/";  // set by the fake
};

// Plays org.freedesktop.NetworkManager with the given devices, in order.
class FakeNetworkManager final : public testing::FakeBusService {
 public:
  // The devices are in the deque before Start gets the setup function, which hands out pointers to
  // the deque's elements as user data.
  FakeNetworkManager(const std::string& address, std::vector<FakeDevice> devices)
      : devices_(devices.begin(), devices.end()) {
    Start(address, [this](sd_bus* bus) {
      // With a null slot the registration lasts as long as the bus connection. The last argument
      // comes back to Devices as self.
      if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/NetworkManager",
                                   "org.freedesktop.NetworkManager", kManager, this) < 0) {
        return false;
      }
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        const std::string path = DevicePath(i);
        FakeDevice* d = &devices_[i];
        // Access points are numbered from 0 and devices from 1, so the device at Devices/1 points
        // to AccessPoint/0.
        if (d->ap) d->apPath = "/org/freedesktop/NetworkManager/AccessPoint/" + std::to_string(i);
        if (sd_bus_add_object_vtable(bus, nullptr, path.c_str(),
                                     "org.freedesktop.NetworkManager.Device", kDevice, d) < 0) {
          return false;
        }
        // Wireless sits on the same path as the Device interface. An ethernet device does not get
        // it, so asking one for ActiveAccessPoint would fail.
        if (d->type == 2 &&
            sd_bus_add_object_vtable(bus, nullptr, path.c_str(),
                                     "org.freedesktop.NetworkManager.Device.Wireless", kWireless,
                                     d) < 0) {
          return false;
        }
        // The user data points into the optional inside the deque element, so neither may be
        // replaced while the fake is running.
        if (d->ap && !d->apGone &&
            sd_bus_add_object_vtable(bus, nullptr, d->apPath.c_str(),
                                     "org.freedesktop.NetworkManager.AccessPoint", kAccessPoint,
                                     &*d->ap) < 0) {
          return false;
        }
      }
      // The name is claimed last: a client that finds it on the bus finds the objects already in
      // place.
      return sd_bus_request_name(bus, "org.freedesktop.NetworkManager", 0) >= 0;
    });
  }
  // Stop has to be called here and not left to the base class, whose destructor runs after
  // devices_ is gone, while the property handlers still read it.
  ~FakeNetworkManager() override { Stop(); }

 private:
  // Used for registering the objects and for the Devices property, so the listed paths are the
  // ones that exist.
  static std::string DevicePath(std::size_t i) {
    return "/org/freedesktop/NetworkManager/Devices/" + std::to_string(i + 1);
  }
  static int Devices(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                     void* self, sd_bus_error*) {
    auto& devices = static_cast<FakeNetworkManager*>(self)->devices_;
    int r = sd_bus_message_open_container(reply, 'a', "o");
    // r carries the first failure: a negative value ends the loop and is returned as the result of
    // the property read.
    for (std::size_t i = 0; r >= 0 && i < devices.size(); ++i) {
      r = sd_bus_message_append(reply, "o", DevicePath(i).c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }
  // Serves both properties of the Device interface. kDevice lists just DeviceType and State, so a
  // name that is not the first must be the second.
  static int DeviceProperty(sd_bus*, const char*, const char*, const char* name,
                            sd_bus_message* reply, void* d, sd_bus_error*) {
    const auto* device = static_cast<FakeDevice*>(d);
    return sd_bus_message_append(reply, "u",
                                 std::string(name) == "DeviceType" ? device->type : device->state);
  }
  static int ActiveAccessPoint(sd_bus*, const char*, const char*, const char*,
                               sd_bus_message* reply, void* d, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", static_cast<FakeDevice*>(d)->apPath.c_str());
  }
  // Serves the four access point properties. Ssid goes out as a byte array with its length, so
  // zero bytes or invalid UTF-8 pass unchanged; the rest are 32-bit numbers, with RsnFlags as what
  // remains.
  static int ApProperty(sd_bus*, const char*, const char*, const char* property,
                        sd_bus_message* reply, void* a, sd_bus_error*) {
    const auto* ap = static_cast<FakeAccessPoint*>(a);
    const std::string name = property;
    if (name == "Ssid") return sd_bus_message_append_array(reply, 'y', ap->ssid.data(), ap->ssid.size());
    return sd_bus_message_append(reply, "u",
                                 name == "Flags" ? ap->flags : name == "WpaFlags" ? ap->wpa : ap->rsn);
  }
  // sd-bus keeps using a table after registration, so these are static and outlive every fake.
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Devices", "ao", Devices, 0, 0),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kDevice[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("DeviceType", "u", DeviceProperty, 0, 0),
      SD_BUS_PROPERTY("State", "u", DeviceProperty, 0, 0), SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kWireless[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("ActiveAccessPoint", "o", ActiveAccessPoint, 0, 0),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kAccessPoint[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Ssid", "ay", ApProperty, 0, 0),
      SD_BUS_PROPERTY("Flags", "u", ApProperty, 0, 0),
      SD_BUS_PROPERTY("WpaFlags", "u", ApProperty, 0, 0),
      SD_BUS_PROPERTY("RsnFlags", "u", ApProperty, 0, 0),
      SD_BUS_VTABLE_END};

  std::deque<FakeDevice> devices_;  // stable addresses for the objects' user data
};

TEST(NetworkManagerWiFi, RecordsPerNetworkState) {
  // Activated just like a connected Wi-Fi device, so only its type can rule it out.
  const FakeDevice ethernet{1, 100, std::nullopt};
  struct Case {
    const char* name;
    std::vector<FakeDevice> devices;
    // The exact JSON text, so the order of the keys is checked too.
    const char* want;
  } cases[] = {
      {"connected secured (WPA2)",
       {ethernet, {2, 100, FakeAccessPoint{"Home Net", 0x1, 0, 0x188}}},
       R"({"connected":true,"ssid":"Home Net","secured":true})"},
      {"connected secured (WEP)", {{2, 100, FakeAccessPoint{"Old", 0x1, 0, 0}}},
       R"({"connected":true,"ssid":"Old","secured":true})"},
      {"connected open", {{2, 100, FakeAccessPoint{"Cafe", 0, 0, 0}}},
       R"({"connected":true,"ssid":"Cafe","secured":false})"},
      {"hidden name", {{2, 100, FakeAccessPoint{"", 0x1, 0, 0x188}}},
       R"({"connected":true,"secured":true})"},
      // Bytes that are not UTF-8 reach the page as replacement characters.
      {"name in Latin-1", {{2, 100, FakeAccessPoint{"caf\xe9", 0, 0, 0}}},
       "{\"connected\":true,\"ssid\":\"caf\xef\xbf\xbd\",\"secured\":false}"},
      {"not connected", {ethernet, {2, 30, std::nullopt}}, R"({"connected":false,"secured":false})"},
      {"activated without an access point", {{2, 100, std::nullopt}},
       R"({"connected":false,"secured":false})"},
      {"no devices", {}, R"({"connected":false,"secured":false})"},
      {"the first Wi-Fi that yields details",
       {{2, 100, FakeAccessPoint{"Gone", 0, 0, 0}, true},
        {2, 100, FakeAccessPoint{"Second", 0, 0x144, 0}}},
       R"({"connected":true,"ssid":"Second","secured":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own bus and fake, so no object or name carries over. The bus is declared
    // first and therefore outlives the fake, which can stop while the daemon is still running.
    PrivateBus bus("nm");
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    FakeNetworkManager nm(bus.address(), c.devices);
    ASSERT_TRUE(nm.ok());
    // The record code copies the name as raw bytes. On the way to this text the lone 0xe9 of the
    // Latin-1 case becomes U+FFFD, which is the three bytes ef bf bd.
    EXPECT_EQ(core::json::Dump(NetworkManagerWiFi(bus.address())), c.want);
  }
}

TEST(NetworkManagerWiFi, WithoutNetworkManagerItIsUnavailable) {
  const std::string unavailable = R"({"connected":false,"secured":false,"error":"unavailable"})";
  PrivateBus bus("nm-none");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  // The bus works but nobody owns the name, so the connection succeeds and reading the device list
  // fails.
  EXPECT_EQ(core::json::Dump(NetworkManagerWiFi(bus.address())), unavailable);
  // Here the connection itself fails. Both ways must end in the same record, which unlike a plain
  // "not connected" carries an error.
  EXPECT_EQ(core::json::Dump(NetworkManagerWiFi("unix:path=/nonexistent/bus")), unavailable);
}

}  // namespace
}  // namespace hushway::platform
