#include "veskox/profiling/benchmark.h"

#include "tests/support/channelcapture.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// A probe of one profile that counts how often it was sampled.
class CountingProbe : public vko::BenchmarkProbe {
public:
    CountingProbe(std::string profile, std::string name) : _profile(std::move(profile)), _name(std::move(name)) {}

    bool matches(const std::string &profile) const override { return profile == _profile; }
    std::string name() const override { return _name; }
    void snapshot(vko::BenchmarkSnapshot &table) override
    {
        // Counted before it is written, so the first snapshot reports 1 and the value includes the
        // current call.
        table.set(_name + "_snapshots", float(++snapshots));
        table.set(_name + "_profile", _profile);
    }
    void start_sampling() override { ++starts; }
    void stop_sampling() override { ++stops; }

    int starts = 0, stops = 0, snapshots = 0;

private:
    std::string _profile, _name;
};

// A missing key and a key that holds a number both give "(missing)", so a wrong field fails the
// comparison with readable text instead of throwing from std::get.
std::string text(const vko::BenchmarkSnapshot &table, const std::string &key)
{
    const vko::BenchmarkSnapshot::Value *v = table.find(key);
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "(missing)";
}

// Missing or textual fields give -1, which none of the numbers expected here equals.
float number(const vko::BenchmarkSnapshot &table, const std::string &key)
{
    const vko::BenchmarkSnapshot::Value *v = table.find(key);
    return v && std::holds_alternative<float>(*v) ? std::get<float>(*v) : -1.0f;
}

// What the call writes, channel by channel: "INF:" lines, then "WRN:" lines.
template <class F> std::string said(F &&f)
{
    // Both captures must exist before f runs. They are separate, so the order between an INF line
    // and a WRN line is lost: warnings come last in the result whenever they were written.
    vko::testing::ChannelCapture inf(vko::INF), wrn(vko::WRN);
    f();
    std::string text;
    for (auto [channel, capture] : {std::pair{"INF:", &inf}, std::pair{"WRN:", &wrn}}) {
        std::istringstream lines(capture->text());
        // A closing newline yields no extra empty line, and a silent channel adds nothing, so a
        // call that logs nothing gives "".
        for (std::string line; std::getline(lines, line);)
            text += channel + line + "\n";
    }
    return text;
}

TEST(Benchmark, WithoutProbesStartAnswersTheProfileAndBootTime)
{
    vko::Benchmark benchmark;
    // Stopping with no profile running is allowed and logs nothing.
    EXPECT_EQ(said([&] { benchmark.stop(); }), "");
    EXPECT_TRUE(benchmark.snapshot().empty());

    vko::BenchmarkSnapshot started;
    // The helper returns only the log, so the answer leaves the lambda through the captured
    // variable and one call serves both checks.
    EXPECT_EQ(said([&] { started = benchmark.start("boot"); }), "INF:[Benchmark] Starting benchmarking profile boot\n");
    // Fatal on failure, because the next lines index into the fields.
    ASSERT_EQ(started.fields().size(), 2u);
    EXPECT_EQ(started.fields()[0].first, "profile");
    EXPECT_EQ(text(started, "profile"), "boot");
    EXPECT_EQ(number(started, "boot_time"), 0.0f);
    EXPECT_TRUE(benchmark.snapshot().empty());

    benchmark.set_boot_time(12.5f);
    // The profile "boot" is still running here, so this also restarts over a running profile. The
    // new boot time shows up because it was set before the start.
    said([&] { EXPECT_EQ(number(benchmark.start("again"), "boot_time"), 12.5f); });
    said([&] { benchmark.stop(); });
}

TEST(Benchmark, ProbesStartStopAndSampleWithTheirProfile)
{
    vko::Benchmark benchmark;
    // Two probes share "level" and the third has "boot", so each step can check who is sampled and
    // who is left out.
    CountingProbe frames("level", "frames"), memory("level", "memory"), loading("boot", "loading");
    for (CountingProbe *p : {&frames, &memory, &loading})
        benchmark.add_probe(p);

    // Matching probes are reported in the order they were added, ahead of the line for the profile
    // itself.
    EXPECT_EQ(said([&] { benchmark.start("level"); }), "INF:[Benchmark] Start sampling: frames\n"
                                                       "INF:[Benchmark] Start sampling: memory\n"
                                                       "INF:[Benchmark] Starting benchmarking profile level\n");
    // This snapshot is dropped, but it raises the counters, so the next one must read 2.
    said([&] { benchmark.snapshot(); });
    const vko::BenchmarkSnapshot table = benchmark.snapshot();
    // Two fields from each of the two "level" probes; "loading" adds none.
    ASSERT_EQ(table.fields().size(), 4u);
    EXPECT_EQ(table.fields()[0].first, "frames_snapshots");
    EXPECT_EQ(number(table, "frames_snapshots"), 2.0f);
    EXPECT_EQ(number(table, "memory_snapshots"), 2.0f);
    EXPECT_EQ(text(table, "memory_profile"), "level");
    EXPECT_EQ(table.find("loading_snapshots"), nullptr);
    EXPECT_EQ(loading.starts, 0);

    // Starting another profile stops the running one first.
    EXPECT_EQ(said([&] { benchmark.start("boot"); }), "INF:[Benchmark] Stopping benchmarking profile level\n"
                                                      "INF:[Benchmark] Stop sampling: frames\n"
                                                      "INF:[Benchmark] Stop sampling: memory\n"
                                                      "INF:[Benchmark] Start sampling: loading\n"
                                                      "INF:[Benchmark] Starting benchmarking profile boot\n"
                                                      "WRN:[Benchmark] Forcing stop of current running benchmark\n");
    // The count is 1 because the earlier snapshots, taken under "level", never reached this probe.
    EXPECT_EQ(number(benchmark.snapshot(), "loading_snapshots"), 1.0f);

    EXPECT_EQ(said([&] { benchmark.stop(); }), "INF:[Benchmark] Stopping benchmarking profile boot\n"
                                               "INF:[Benchmark] Stop sampling: loading\n");
    EXPECT_EQ(said([&] { benchmark.stop(); }), "");
    EXPECT_TRUE(benchmark.snapshot().empty());
    EXPECT_EQ(frames.starts, 1);
    EXPECT_EQ(frames.stops, 1);
    EXPECT_EQ(loading.starts, 1);
    EXPECT_EQ(loading.stops, 1);
    EXPECT_FALSE(frames.sampling);

    // A probe removed while sampling stops and is no longer asked.
    said([&] { benchmark.start("level"); });
    // Only the probe's own line is logged: the profile goes on running without it.
    EXPECT_EQ(said([&] { benchmark.remove_probe(&memory); }), "INF:[Benchmark] Stop sampling: memory\n");
    EXPECT_FALSE(memory.sampling);
    // One stop came from the switch to "boot", the other from the removal.
    EXPECT_EQ(memory.stops, 2);
    EXPECT_EQ(benchmark.snapshot().find("memory_snapshots"), nullptr);
    said([&] { benchmark.stop(); });
}

TEST(Benchmark, ProbesStartedStoppedAndSampledFromLua)
{
    vko::testing::ScriptTestEnvironment environment;
    vko::Benchmark benchmark;
    benchmark.set_boot_time(2.5f);
    CountingProbe frames("level", "frames"), loading("boot", "loading");
    benchmark.add_probe(&frames);
    benchmark.add_probe(&loading);
    vko::ScriptHost host{vko::ScriptHost::Settings{}};
    host.start_program([&](vko::LuaInterpreter &main) {
        benchmark.push(main.state());
        main.set_global("benchmark");
    });
    // The scripts run in order against one benchmark and depend on each other: the second starts
    // "level", the third takes two snapshots and so reads 2, and the fourth stops the profile.
    const std::pair<const char *, const char *> cases[] = {
        {"return next(benchmark:snapshot()) == nil", "true"},
        {"local t = benchmark:start('level') return t.profile .. ' ' .. t.boot_time", "level 2.5"},
        {"benchmark:snapshot() local t = benchmark:snapshot()\n"
         "return t.frames_snapshots .. ' ' .. t.frames_profile .. ' ' .. tostring(t.loading_snapshots)",
         "2 level nil"},
        {"benchmark:stop() return next(benchmark:snapshot()) == nil", "true"},
        {"return benchmark:start({}).profile", ""},
    };
    said([&] {
        for (const auto &[code, expected] : cases)
            EXPECT_EQ(vko::testing::run(host.main(), code), expected) << code;
    });
    EXPECT_EQ(frames.starts, 1);
    EXPECT_EQ(frames.stops, 1);
    EXPECT_EQ(loading.starts, 0);
    // Ends the profile that the last script started.
    said([&] { benchmark.stop(); });
}

TEST(Benchmark, SnapshotKeysSetTwiceKeepTheirPlace)
{
    vko::BenchmarkSnapshot table;
    // The second value for "a" also changes its type from number to text, yet the key stays ahead
    // of "b".
    table.set("a", 1.0f);
    table.set("b", "x");
    table.set("a", "y");
    ASSERT_EQ(table.fields().size(), 2u);
    EXPECT_EQ(table.fields()[0].first, "a");
    EXPECT_EQ(text(table, "a"), "y");
}

} // namespace
