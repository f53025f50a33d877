#pragma once

// The machine's power supplies and wireless adapters, in the shapes the
// engine's power status expects: the system power status, the list of
// network adapters and the two adapter queries (physical medium, received
// signal strength). Everything is read from sysfs and procfs below a root
// directory ("/" for the machine; tests pass a tree of their own).

#include <cstdint>
#include <string>
#include <vector>

namespace vko::platform {

struct SystemPowerStatus {
    static constexpr uint8_t AC_OFFLINE = 0;
    static constexpr uint8_t AC_ONLINE = 1;
    static constexpr uint8_t UNKNOWN = 255;
    static constexpr uint8_t NO_SYSTEM_BATTERY = 128;

    uint8_t ac_line_status = UNKNOWN;
    uint8_t battery_flag = NO_SYSTEM_BATTERY;
    uint8_t battery_life_percent = UNKNOWN;   // 0 to 100, or UNKNOWN
};

// Reads root/sys/class/power_supply. Mains supplies tell the line status;
// without one the system battery's charging state does. Batteries of devices
// (a mouse, a headset) and empty battery bays are not system batteries;
// several system batteries report their mean charge. False when the
// directory cannot be read.
bool query_system_power_status(const std::string &root, SystemPowerStatus &out);

// The network interfaces of root/proc/net/dev in the kernel's order, without
// the loopback interface. False when the file cannot be read.
bool query_network_adapters(const std::string &root, std::vector<std::string> &names);

// One adapter opened for queries; the descriptor is closed with the object.
class NetworkAdapterDevice {
public:
    static constexpr uint32_t MEDIUM_UNSPECIFIED = 0;
    static constexpr uint32_t MEDIUM_WIRELESS_LAN = 1;

    // Opens root/proc/net/wireless, where the kernel lists the adapters
    // that speak the wireless extensions.
    NetworkAdapterDevice(const std::string &root, const std::string &name);
    ~NetworkAdapterDevice();
    NetworkAdapterDevice(const NetworkAdapterDevice &) = delete;
    NetworkAdapterDevice &operator=(const NetworkAdapterDevice &) = delete;

    bool is_open() const { return _fd >= 0; }
    // Wireless LAN when the adapter has a line in the wireless table.
    bool physical_medium(uint32_t &medium) const;
    // The signal level of the adapter's line, in dBm.
    bool received_signal_strength(int32_t &rssi) const;

    // Descriptors this process has open; lets tests see that none leak.
    static size_t open_descriptor_count();

private:
    bool read_line(std::string &fields) const;

    std::string _name;
    int _fd = -1;
};

} // namespace vko::platform
