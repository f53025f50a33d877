/*
 * Runs the power status against small directory trees that imitate the Linux files for power
 * supplies and network adapters, with a clock the tests move by hand. The fixture writes those
 * files into a temporary directory, which is passed as the root; tests with tables make a new
 * directory for each case. Together they cover battery detection, power source, charge, signal
 * quality, the sampling period and the reuse of adapter names. The last test reads the real
 * machine and so checks only ranges and the answers without a battery.
 */
#include "veskox/profiling/powerstatus.h"

#include "platform/powersupply.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The fake clock's time in ticks. It is a global because the clock takes plain function pointers,
// and a lambda converts to one only when it captures nothing.
int64_t now = 0;

const vko::PowerStatus::Clock fake_clock{[](int64_t &out) {
                                             out = now;
                                             return true;
                                         },
                                         [](int64_t &out) {
                                             // 1000 ticks a second, so the 5 second sampling
                                             // period is 5000 ticks.
                                             out = 1000;
                                             return true;
                                         }};

const char *const NET_DEV_HEADER = "Inter-|   Receive                            |  Transmit\n"
                                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n";
const char *const WIRELESS_HEADER = "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                                    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

// Only the level varies; the quality is computed from it, not from the fixed link value of 54.
std::string wireless_line(const std::string &name, const std::string &level)
{
    return " " + name + ": 0000   54.  " + level + ".  -256        0      0      0      0      0        0\n";
}

class PowerStatusTest : public ::testing::Test {
protected:
    // Resets the shared time, so a test that moves it cannot affect the next one.
    PowerStatusTest() { now = 1000000; }

    void supply(const std::string &name, std::initializer_list<std::pair<const char *, std::string>> attributes)
    {
        for (const auto &[attribute, value] : attributes)
            tree.write("sys/class/power_supply/" + name + "/" + attribute, value + "\n");
    }
    // A test may call this again to change the supplies under a status that already exists.
    void laptop(const std::string &mains_online, const std::string &capacity)
    {
        supply("AC", {{"type", "Mains"}, {"online", mains_online}});
        supply("BAT0", {{"type", "Battery"}, {"present", "1"}, {"capacity", capacity}, {"status", "Discharging"}});
    }
    void adapters(const std::string &dev_lines, const std::string &wireless_lines)
    {
        tree.write("proc/net/dev", NET_DEV_HEADER + dev_lines);
        tree.write("proc/net/wireless", WIRELESS_HEADER + wireless_lines);
    }

    vko::testing::TempDir tree;
};

TEST_F(PowerStatusTest, LaptopOnBatteryWithWirelessNetwork)
{
    laptop("0", "57");
    adapters("    lo: 0 0\n  eth0: 0 0\n wlan0: 0 0\n", wireless_line("wlan0", "-60"));
    vko::PowerStatus status(tree.path(), fake_clock);
    EXPECT_TRUE(status.has_battery);
    EXPECT_EQ(status.power_source, vko::POWERSRC_BATTERY);
    EXPECT_EQ(status.battery_percent, 57);
    // 2 * (-60 + 100) = 80.
    EXPECT_EQ(status.wireless_quality, 80);
    EXPECT_EQ(status.frequency, 1000);
    EXPECT_EQ(status.last_sample, now);
    // The loopback adapter "lo" is left out of the names.
    EXPECT_EQ(vko::NetworkAdapterList::shared(tree.path()).names, (std::vector<std::string>{"eth0", "wlan0"}));
}

TEST_F(PowerStatusTest, MachineWithoutBatteryGivesTheNoneAnswersForGood)
{
    supply("AC", {{"type", "Mains"}, {"online", "0"}});
    // Neither supply counts as a system battery: this one has the scope of a device, and the next
    // one is not present.
    supply("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}});
    supply("BAT1", {{"type", "Battery"}, {"present", "0"}});
    adapters(" wlan0: 0 0\n", wireless_line("wlan0", "-50"));
    vko::PowerStatus status(tree.path(), fake_clock);
    // A real battery appears only after construction. Even a forced refresh past the period
    // ignores it, because has_battery was decided once.
    laptop("0", "10");
    now += 100000;
    status.refresh(true);
    EXPECT_FALSE(status.has_battery);
    // The mains supply reads offline, so this value is the untouched default and not a sample.
    EXPECT_EQ(status.power_source, vko::POWERSRC_AC);
    EXPECT_EQ(status.battery_percent, -1);
    EXPECT_EQ(status.wireless_quality, -1);

    // With no supply information at all the answers are the same.
    vko::testing::TempDir empty;
    vko::PowerStatus nothing(empty.path(), fake_clock);
    EXPECT_FALSE(nothing.has_battery);
    EXPECT_EQ(nothing.power_source, vko::POWERSRC_AC);
}

TEST_F(PowerStatusTest, PowerSourceAndChargeFollowTheSupplies)
{
    // Without a mains supply the battery's own status decides the source: "Discharging" means
    // battery and "Full" means mains. An online value of "x" makes the source unknown, and a
    // capacity outside 0 to 100, such as 101 or -5, gives -1.
    struct Case {
        const char *mains;       // "" for no mains supply
        const char *status;
        const char *capacity;    // "" for none
        vko::idstring source;
        int32_t percent;
    } cases[] = {
        {"0", "Discharging", "57", vko::POWERSRC_BATTERY, 57},
        {"1", "Charging", "100", vko::POWERSRC_AC, 100},
        {"", "Discharging", "3", vko::POWERSRC_BATTERY, 3},
        {"", "Full", "100", vko::POWERSRC_AC, 100},
        {"", "Unknown", "", vko::POWERSRC_UNKNOWN, -1},
        {"x", "Discharging", "101", vko::POWERSRC_UNKNOWN, -1},
        {"1", "Charging", "-5", vko::POWERSRC_AC, -1},
    };
    for (const Case &c : cases) {
        vko::testing::TempDir t;
        if (*c.mains) {
            t.write("sys/class/power_supply/AC/type", "Mains\n");
            t.write("sys/class/power_supply/AC/online", c.mains);
        }
        t.write("sys/class/power_supply/BAT0/type", "Battery\n");
        t.write("sys/class/power_supply/BAT0/status", std::string(c.status) + "\n");
        if (*c.capacity)
            t.write("sys/class/power_supply/BAT0/capacity", c.capacity);
        vko::PowerStatus status(t.path(), fake_clock);
        // A battery with an unknown status and no capacity still counts as a battery.
        EXPECT_TRUE(status.has_battery) << c.status;
        EXPECT_EQ(status.power_source, c.source) << c.mains << " " << c.status << " " << c.capacity;
        EXPECT_EQ(status.battery_percent, c.percent) << c.mains << " " << c.status << " " << c.capacity;
    }
}

TEST_F(PowerStatusTest, ChargeFromEnergyCountersAndTheMeanOfTwoBatteries)
{
    supply("BAT0", {{"type", "Battery"}, {"energy_now", "25000"}, {"energy_full", "50000"}});
    supply("BAT1", {{"type", "Battery"}, {"charge_now", "900"}, {"charge_full", "1000"}});
    vko::PowerStatus status(tree.path(), fake_clock);
    // 25000 of 50000 is 50 percent and 900 of 1000 is 90, so the mean is 70. Adding the raw
    // counters first would give about 51 instead.
    EXPECT_EQ(status.battery_percent, 70);
}

TEST_F(PowerStatusTest, SignalStrengthGivesTheQuality)
{
    struct Case {
        const char *level;
        // -2 marks a level whose query fails. Of the others, -40 would give 120 and is cut to 100,
        // -97 gives 6, -98 gives 4 and drops to 0, and -130 would give -60 and is raised to 0.
        int32_t quality;
    } cases[] = {{"-50", 100}, {"-60", 80}, {"-40", 100}, {"-97", 6}, {"-98", 0}, {"-130", 0}, {"99999999", -2}};
    for (const Case &c : cases) {
        // A new directory for each case is needed because adapter lists are kept per root: with a
        // shared root, later cases would see the names of the first.
        vko::testing::TempDir t;
        t.write("sys/class/power_supply/BAT0/type", "Battery\n");
        // The adapter must be listed here as well, since the names come from this file and the
        // level from the wireless table.
        t.write("proc/net/dev", std::string(NET_DEV_HEADER) + " wlan0: 0 0\n");
        t.write("proc/net/wireless", WIRELESS_HEADER + wireless_line("wlan0", c.level));
        vko::PowerStatus status(t.path(), fake_clock);
        // A level no radio gives fails the query: no wireless adapter answered.
        EXPECT_EQ(status.wireless_quality, c.quality == -2 ? 0 : c.quality) << c.level;
    }
}

TEST_F(PowerStatusTest, AdapterListDecidesWhichAdaptersAnswer)
{
    // The order of the adapter file decides, not that of the wireless table: with wlan1 last its
    // -90 gives 2 * (-90 + 100) = 20, with wlan0 last its -50 gives 100. Names that cannot be
    // read, or only "lo", give -1; names without a wireless answer give 0.
    struct Case {
        const char *dev;          // null: no adapter information
        const char *wireless;     // null: no wireless table
        int32_t quality;
    } cases[] = {
        {" wlan0: 0\n wlan1: 0\n", "wlan0 -50|wlan1 -90", 20},
        {" wlan1: 0\n wlan0: 0\n", "wlan0 -50|wlan1 -90", 100},
        {" eth0: 0\n", "", 0},
        {" eth0: 0\n", nullptr, 0},
        {" wlan0: 0\n", "wlan0 junk", 0},
        {nullptr, "wlan0 -50", -1},
        {"    lo: 0\n", "wlan0 -50", -1},
    };
    for (const Case &c : cases) {
        vko::testing::TempDir t;
        t.write("sys/class/power_supply/BAT0/type", "Battery\n");
        if (c.dev)
            t.write("proc/net/dev", std::string(NET_DEV_HEADER) + c.dev);
        // An empty string still writes the table with its header alone, while null leaves the file
        // out.
        if (c.wireless) {
            std::string lines;
            std::string spec = c.wireless;
            // Splits "name level" entries at the bars. After the last entry, start lies one past
            // the end of the text, which ends the loop.
            for (size_t start = 0; start < spec.size();) {
                size_t bar = spec.find('|', start);
                if (bar == std::string::npos)
                    bar = spec.size();
                const std::string entry = spec.substr(start, bar - start);
                const size_t blank = entry.find(' ');
                lines += wireless_line(entry.substr(0, blank), entry.substr(blank + 1));
                start = bar + 1;
            }
            t.write("proc/net/wireless", WIRELESS_HEADER + lines);
        }
        vko::PowerStatus status(t.path(), fake_clock);
        EXPECT_EQ(status.wireless_quality, c.quality) << (c.dev ? c.dev : "(none)") << " / "
                                                      << (c.wireless ? c.wireless : "(none)");
    }
}

TEST_F(PowerStatusTest, SamplesAtMostEveryFiveSeconds)
{
    laptop("0", "57");
    adapters(" wlan0: 0\n", wireless_line("wlan0", "-60"));
    vko::PowerStatus status(tree.path(), fake_clock);
    // Everything changes right after the first sample, so the values below show whether a refresh
    // really sampled.
    laptop("1", "58");
    adapters(" wlan0: 0\n", wireless_line("wlan0", "-50"));

    // 4999 ticks are 4.999 seconds, still inside the period, so the old values stay.
    now += 4999;
    status.refresh(false);
    EXPECT_EQ(status.power_source, vko::POWERSRC_BATTERY);
    EXPECT_EQ(status.battery_percent, 57);
    EXPECT_EQ(status.wireless_quality, 80);

    // Exactly 5 seconds is no longer younger than the period, so this refresh samples.
    now += 1;
    status.refresh(false);
    EXPECT_EQ(status.power_source, vko::POWERSRC_AC);
    EXPECT_EQ(status.battery_percent, 58);
    EXPECT_EQ(status.wireless_quality, 100);
    EXPECT_EQ(status.last_sample, now);

    // A failing power query answers "unknown"; a forced one samples at once.
    std::filesystem::remove_all(tree / "sys");
    // Forced because the clock has not moved since the last sample; an unforced call would keep
    // the old answers.
    status.refresh(true);
    EXPECT_EQ(status.power_source, vko::POWERSRC_UNKNOWN);
    EXPECT_EQ(status.battery_percent, -1);
}

TEST_F(PowerStatusTest, AdapterNamesAreReadOnceAndDevicesClosed)
{
    laptop("0", "57");
    adapters(" eth0: 0\n", wireless_line("wlan0", "-60"));
    vko::PowerStatus status(tree.path(), fake_clock);
    // 0 and not -1: the names were read, but "eth0" has no entry in the wireless table.
    EXPECT_EQ(status.wireless_quality, 0);
    // A fresh read of the names would now find wlan0 and give 80. The quality stays 0 because the
    // list for this root is already built.
    adapters(" eth0: 0\n wlan0: 0\n", wireless_line("wlan0", "-60"));
    const size_t open_before = vko::platform::NetworkAdapterDevice::open_descriptor_count();
    // Each round opens the listed adapter again, so a descriptor left open would show up in the
    // count below.
    for (int i = 0; i < 200; ++i)
        status.refresh(true);
    EXPECT_EQ(status.wireless_quality, 0);
    EXPECT_EQ(vko::platform::NetworkAdapterDevice::open_descriptor_count(), open_before);
}

TEST(PowerStatus, SourceNamesAreInternedOnce)
{
    // Building an identifier from the same text must equal the constant, since callers compare
    // sources by identity.
    EXPECT_EQ(vko::idstring("POWERSRC_AC"), vko::POWERSRC_AC);
    EXPECT_EQ(vko::idstring("POWERSRC_BATTERY"), vko::POWERSRC_BATTERY);
    EXPECT_STREQ(vko::POWERSRC_UNKNOWN.c_str(), "POWERSRC_UNKNOWN");
}

} // namespace

namespace {

// This machine, whatever it is: one status, answers within their ranges.
TEST(PowerStatus, TheMachinesStatusKeepsItsRanges)
{
    vko::PowerStatus &status = vko::PowerStatus::instance();
    EXPECT_EQ(&status, &vko::PowerStatus::instance());
    // Whether this samples depends on how long ago the instance was made; the checks below hold
    // either way.
    status.refresh(false);
    EXPECT_TRUE(status.power_source == vko::POWERSRC_AC || status.power_source == vko::POWERSRC_BATTERY ||
                status.power_source == vko::POWERSRC_UNKNOWN);
    EXPECT_GE(status.battery_percent, -1);
    EXPECT_LE(status.battery_percent, 100);
    EXPECT_GE(status.wireless_quality, -1);
    EXPECT_LE(status.wireless_quality, 100);
    // Without a battery the fields must still hold their exact defaults, not just values within
    // range.
    if (!status.has_battery) {
        EXPECT_EQ(status.power_source, vko::POWERSRC_AC);
        EXPECT_EQ(status.battery_percent, -1);
        EXPECT_EQ(status.wireless_quality, -1);
    }
}

} // namespace
