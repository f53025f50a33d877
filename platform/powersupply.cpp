/*
 * Answers questions about power and network adapters by parsing the text that the Linux kernel
 * shows in sysfs and procfs. The power query walks the supply directories, reads their attributes
 * through read_attribute and read_number, and turns its counts into a status only at the end. The
 * adapter list is parsed afresh on each call. A NetworkAdapterDevice instead keeps one descriptor
 * for its lifetime, and both its queries go through read_line, which reads the table again each
 * time.
 */
#include "platform/powersupply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vko::platform {

namespace {

// An empty root stands for "/", and a root that ends in a slash gets no second one. The relative
// part must come without a leading slash.
std::string join(const std::string &root, const std::string &relative)
{
    if (root.empty())
        return "/" + relative;
    return root.back() == '/' ? root + relative : root + "/" + relative;
}

// The first line of a sysfs attribute without its line break; false when
// the attribute is missing.
bool read_attribute(const std::filesystem::path &dir, const char *name, std::string &value)
{
    std::ifstream in(dir / name);
    if (!in || !std::getline(in, value))
        return false;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
        value.pop_back();
    return true;
}

// Takes a line only when all of it is a decimal number: "87" passes, "87%" does not. A refused
// line may still have changed value, so use it only after true.
bool read_number(const std::filesystem::path &dir, const char *name, long long &value)
{
    std::string text;
    if (!read_attribute(dir, name, text) || text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it, so an old error would make a good
    // number fail.
    errno = 0;
    char *end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// Charge in percent from the capacity attribute, else from the energy or
// charge counters; -1 when the battery tells neither.
double battery_charge(const std::filesystem::path &dir)
{
    long long value = 0;
    if (read_number(dir, "capacity", value) && value >= 0 && value <= 100)
        return double(value);
    // Units cancel only within a pair, so the two are never mixed: 30000000 of 40000000 gives 75.
    // A counter above its full value is cut to 100.
    for (auto [now_name, full_name] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        long long now = 0, full = 0;
        if (read_number(dir, now_name, now) && read_number(dir, full_name, full) && full > 0 && now >= 0)
            return std::min(100.0, 100.0 * double(now) / double(full));
    }
    return -1.0;
}

} // namespace

bool query_system_power_status(const std::string &root, SystemPowerStatus &out)
{
    out = SystemPowerStatus{};
    std::error_code error;
    std::filesystem::directory_iterator it(join(root, "sys/class/power_supply"), error);
    if (error)
        return false;
    std::vector<std::filesystem::path> supplies;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return false;
        supplies.push_back(it->path());
    }
    // Directory order is not fixed; sorted, BAT0 comes before BAT1, and the battery whose status
    // counts stays the same between calls.
    std::sort(supplies.begin(), supplies.end());

    int mains = 0, mains_online = 0, mains_offline = 0;
    int batteries = 0, charges = 0;
    double charge_sum = 0.0;
    std::string battery_status;
    for (const std::filesystem::path &dir : supplies) {
        std::string type;
        if (!read_attribute(dir, "type", type))
            continue;
        if (type == "Mains") {
            ++mains;
            long long online = 0;
            if (read_number(dir, "online", online))
                ++(online ? mains_online : mains_offline);
        } else if (type == "Battery") {
            std::string scope;
            if (read_attribute(dir, "scope", scope) && scope == "Device")
                continue;
            long long present = 1;
            if (read_number(dir, "present", present) && present == 0)
                continue;
            if (++batteries == 1)
                read_attribute(dir, "status", battery_status);
            // A battery of unknown charge still counts as a battery but stays out of the mean: 80,
            // 41 and an unknown give 60.5, rounded to 61.
            const double charge = battery_charge(dir);
            if (charge >= 0.0) {
                charge_sum += charge;
                ++charges;
            }
        }
    }

    if (batteries > 0) {
        out.battery_flag = 0;
        if (charges > 0)
            out.battery_life_percent = uint8_t(std::lround(charge_sum / charges));
    }
    // One supply online is enough, but offline needs each mains supply to have said so: with one
    // offline and one unreadable the status stays UNKNOWN.
    if (mains_online > 0)
        out.ac_line_status = SystemPowerStatus::AC_ONLINE;
    else if (mains > 0 && mains_offline == mains)
        out.ac_line_status = SystemPowerStatus::AC_OFFLINE;
    else if (mains == 0 && batteries > 0) {
        if (battery_status == "Discharging")
            out.ac_line_status = SystemPowerStatus::AC_OFFLINE;
        else if (battery_status == "Charging" || battery_status == "Full" || battery_status == "Not charging")
            out.ac_line_status = SystemPowerStatus::AC_ONLINE;
    }
    return true;
}

bool query_network_adapters(const std::string &root, std::vector<std::string> &names)
{
    names.clear();
    std::ifstream in(join(root, "proc/net/dev"));
    if (!in)
        return false;
    std::string line;
    // Two heading lines come first; a file that ends within them means an empty list, not a
    // failure.
    for (int header = 0; header < 2; ++header)
        if (!std::getline(in, line))
            return true;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const size_t start = line.find_first_not_of(' ');
        if (start >= colon)
            continue;
        std::string name = line.substr(start, colon - start);
        if (name != "lo")
            names.push_back(std::move(name));
    }
    return true;
}

NetworkAdapterDevice::NetworkAdapterDevice(const std::string &root, const std::string &name)
    : _name(name), _fd(::open(join(root, "proc/net/wireless").c_str(), O_RDONLY | O_CLOEXEC))
{
}

NetworkAdapterDevice::~NetworkAdapterDevice()
{
    if (_fd >= 0)
        ::close(_fd);
}

// The table is small; one read from its start gives all of it.
bool NetworkAdapterDevice::read_line(std::string &fields) const
{
    if (_fd < 0)
        return false;
    std::string table;
    char buffer[4096];
    // pread with an offset of its own leaves the descriptor's position alone, so each call starts
    // at the top of the table.
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(_fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0 || table.size() > (1u << 20))
            break;
        table.append(buffer, size_t(n));
        offset += n;
    }
    std::istringstream lines(table);
    std::string line;
    for (int header = 0; header < 2 && std::getline(lines, line); ++header) {
    }
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        const size_t start = line.find_first_not_of(' ');
        if (colon == std::string::npos || start >= colon)
            continue;
        // The whole name must match, so "wlan1" does not take the line of "wlan10".
        if (line.compare(start, colon - start, _name) == 0 && colon - start == _name.size()) {
            fields = line.substr(colon + 1);
            return true;
        }
    }
    return false;
}

bool NetworkAdapterDevice::physical_medium(uint32_t &medium) const
{
    if (_fd < 0)
        return false;
    std::string fields;
    // A table that cannot be read looks the same as an adapter without a line; only a missing
    // descriptor gives false.
    medium = read_line(fields) ? MEDIUM_WIRELESS_LAN : MEDIUM_UNSPECIFIED;
    return true;
}

// Fields after the name: status, link quality, level, noise, ...
bool NetworkAdapterDevice::received_signal_strength(int32_t &rssi) const
{
    std::string fields;
    if (!read_line(fields))
        return false;
    std::istringstream in(fields);
    std::string status, link, level;
    if (!(in >> status >> link >> level))
        return false;
    char *end = nullptr;
    const double value = std::strtod(level.c_str(), &end);
    // strtod takes "-56." with its trailing dot, but also "nan" and "inf". The range keeps the
    // cast below defined; the cast drops any fraction toward zero.
    if (end == level.c_str() || !std::isfinite(value) || value < -1000.0 || value > 1000.0)
        return false;
    rssi = int32_t(value);
    return true;
}

// Includes the descriptor the iteration itself holds, so compare two counts rather than read one
// as a total.
size_t NetworkAdapterDevice::open_descriptor_count()
{
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

} // namespace vko::platform
