// Connections to D-Bus for the parts that talk to system and desktop services. Each takes the
// address of a bus for its tests (a private dbus-daemon) and the user's or the system's bus
// otherwise.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace hushway::platform {

enum class Bus { kSystem, kSession };

// Connects to the bus at `address`, or to the `fallback` bus when `address` is empty. A
// negative errno on failure.
int ConnectBus(const std::string& address, Bus fallback, sd_bus** out);

// The time until the bus's next timeout, in milliseconds for poll; -1 when none is due.
int BusPollTimeout(sd_bus* bus);

}  // namespace hushway::platform
