#include "platform/linux/dbus_connect.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace hushway::platform {

int ConnectBus(const std::string& address, Bus fallback, sd_bus** out) {
  if (address.empty()) {
    return fallback == Bus::kSystem ? sd_bus_open_system(out) : sd_bus_open_user(out);
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return r;
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus, 1)) < 0 || (r = sd_bus_start(bus)) < 0) {
    sd_bus_unref(bus);
    return r;
  }
  *out = bus;
  return 0;
}

int BusPollTimeout(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  if (until <= nowUs) return 0;
  return int(std::min<std::uint64_t>((until - nowUs) / 1000 + 1, INT_MAX));
}

}  // namespace hushway::platform
