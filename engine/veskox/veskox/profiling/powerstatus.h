#pragma once

// Whether the machine runs on a battery, how full it is, and how well its
// wireless adapter hears the network. Sampled at most every 5 seconds.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

// The three power sources; power_source always holds one of these very
// identifiers, so callers compare by identity.
extern const idstring POWERSRC_AC;
extern const idstring POWERSRC_BATTERY;
extern const idstring POWERSRC_UNKNOWN;

// The names of the machine's network adapters, read once.
class NetworkAdapterList {
public:
    // Reads the adapter names below the root ("/" for the machine).
    explicit NetworkAdapterList(const std::string &root = "/");

    // The list of a root, built at its first use and never rebuilt.
    static NetworkAdapterList &shared(const std::string &root);

    // 0 to 100 from the last wireless adapter that answered (0 when none
    // did); -1 when the names could not be read.
    int32_t wireless_signal_quality() const;

    bool ready = false;
    std::vector<std::string> names;

private:
    std::string _root;
};

class PowerStatus {
public:
    // The engine's performance counter; tests pass their own.
    struct Clock {
        bool (*counter)(int64_t &out);
        bool (*frequency)(int64_t &out);
    };
    static Clock engine_clock();

    static constexpr double SAMPLE_PERIOD_SECONDS = 5.0;

    // Samples once. A machine without a system battery keeps the answers of
    // "none" (no battery, POWERSRC_AC, -1, -1) for good.
    explicit PowerStatus(const std::string &root = "/", Clock clock = engine_clock());

    // The process-wide status of the machine, made on first use and kept to
    // process exit; the system-information script service reads it.
    static PowerStatus &instance();

    // Samples again unless the last sample is younger than 5 seconds and
    // force is false. Nothing happens without a battery.
    void refresh(bool force);

    bool has_battery = false;
    int32_t battery_percent = -1;
    int32_t wireless_quality = -1;
    idstring power_source;
    int64_t frequency = 0;
    int64_t last_sample = 0;

private:
    std::string _root;
    Clock _clock;
    NetworkAdapterList *_adapters = nullptr;
};

} // namespace vko
