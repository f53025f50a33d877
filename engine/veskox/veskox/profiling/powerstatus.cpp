/*
 * Samples the power supply and the wireless signal and keeps the answers in public fields. The
 * constructor decides once whether there is a battery and takes the first sample; later refreshes
 * query again only when forced or when the last sample is old enough. Signal quality comes from an
 * adapter list shared by all users of the same root, whose names are read once while the devices
 * are opened anew for each sample.
 */
#include "veskox/profiling/powerstatus.h"

#include "platform/powersupply.h"
#include "veskox/clock/timesource.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace vko {

const idstring POWERSRC_AC = idstring::keep("POWERSRC_AC");
const idstring POWERSRC_BATTERY = idstring::keep("POWERSRC_BATTERY");
const idstring POWERSRC_UNKNOWN = idstring::keep("POWERSRC_UNKNOWN");

NetworkAdapterList::NetworkAdapterList(const std::string &root) : _root(root)
{
    std::vector<std::string> found;
    // A failed query and an empty answer are treated alike: the list stays not ready, and the
    // quality is then -1.
    if (!platform::query_network_adapters(root, found) || found.empty())
        return;
    names = std::move(found);
    ready = true;
}

NetworkAdapterList &NetworkAdapterList::shared(const std::string &root)
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<NetworkAdapterList>> lists;
    std::lock_guard<std::mutex> guard(lock);
    // The map holds pointers, so a list keeps its address while others are added, and callers may
    // hold on to it.
    std::unique_ptr<NetworkAdapterList> &list = lists[root];
    if (!list)
        list = std::make_unique<NetworkAdapterList>(root);
    return *list;
}

int32_t NetworkAdapterList::wireless_signal_quality() const
{
    if (!ready)
        return -1;
    // 64 bits wide so that doubling an extreme reading cannot overflow before the limits are
    // applied.
    int64_t q = -1;
    for (const std::string &name : names) {
        const platform::NetworkAdapterDevice device(_root, name);
        if (!device.is_open())
            continue;
        uint32_t medium = 0;
        if (!device.physical_medium(medium) || medium != platform::NetworkAdapterDevice::MEDIUM_WIRELESS_LAN)
            continue;
        int32_t rssi = 0;
        if (!device.received_signal_strength(rssi))
            continue;
        // -100 dBm is no signal and -50 full; the last wireless adapter that
        // answers decides, and a trace of signal reads as none.
        q = std::min<int64_t>(2 * (int64_t(rssi) + 100), 100);
        // For example, -97 dBm gives 6 and is kept, while -98 gives 4 and becomes 0.
        if (q <= 4)
            q = 0;
    }
    return int32_t(std::clamp<int64_t>(q, 0, 100)); // 0, not -1, when no adapter answered
}

PowerStatus::PowerStatus(const std::string &root, Clock clock)
    : power_source(POWERSRC_AC), _root(root), _clock(clock)
{
    platform::SystemPowerStatus status;
    if (!platform::query_system_power_status(_root, status) ||
        status.battery_flag == platform::SystemPowerStatus::NO_SYSTEM_BATTERY)
        return; // an unknown battery flag still counts as a battery
    has_battery = true;
    _clock.frequency(frequency);
    _clock.counter(last_sample);
    refresh(true);
}

PowerStatus::Clock PowerStatus::engine_clock()
{
    return Clock{&query_performance_counter, &query_performance_frequency};
}

PowerStatus &PowerStatus::instance()
{
    static PowerStatus status;
    return status;
}

void PowerStatus::refresh(bool force)
{
    if (!has_battery)
        return;
    int64_t now = 0;
    _clock.counter(now);
    // Without a frequency the age is unknown; sampling again is the safe answer.
    if (!force && frequency > 0 && double(now - last_sample) / double(frequency) < SAMPLE_PERIOD_SECONDS)
        return;
    // Set before the query, so a failing query also waits out the period before the next unforced
    // try.
    last_sample = now;

    platform::SystemPowerStatus status;
    if (platform::query_system_power_status(_root, status)) {
        power_source = status.ac_line_status == platform::SystemPowerStatus::AC_OFFLINE  ? POWERSRC_BATTERY
                       : status.ac_line_status == platform::SystemPowerStatus::AC_ONLINE ? POWERSRC_AC
                                                                                         : POWERSRC_UNKNOWN;
        battery_percent = status.battery_life_percent <= 100 ? status.battery_life_percent : -1; // 255: unknown
    } else {
        power_source = POWERSRC_UNKNOWN;
        battery_percent = -1;
    }
    // Looked up at the first sample, so a machine without a battery never reads its adapter names
    // here.
    if (!_adapters)
        _adapters = &NetworkAdapterList::shared(_root);
    wireless_quality = _adapters->wireless_signal_quality();
}

} // namespace vko
