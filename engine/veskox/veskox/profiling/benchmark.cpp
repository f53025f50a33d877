/*
 * Runs one named profile at a time and gathers values from the registered probes. start sets the
 * profile and lets update switch each probe on or off to suit; snapshot repeats that step and
 * collects fields from the probes that sample; stop ends the run. These methods and those that
 * change the probe list or boot time take the lock, while update and stop_locked rely on their
 * caller holding it. Snapshots reach Lua as tables.
 */
#include "veskox/profiling/benchmark.h"

#include "veskox/utility/debugstream.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>

namespace vko {

// A known key is overwritten in place, so keys stay unique and keep their first position; when two
// probes set the same key, the later one wins.
void BenchmarkSnapshot::put(const std::string &key, Value value)
{
    for (auto &field : _fields) {
        if (field.first == key) {
            field.second = std::move(value);
            return;
        }
    }
    _fields.emplace_back(key, std::move(value));
}

void BenchmarkSnapshot::set(const std::string &key, const std::string &text)
{
    put(key, text);
}

void BenchmarkSnapshot::set(const std::string &key, float number)
{
    put(key, number);
}

const BenchmarkSnapshot::Value *BenchmarkSnapshot::find(const std::string &key) const
{
    for (const auto &field : _fields)
        if (field.first == key)
            return &field.second;
    return nullptr;
}

// Whether the probe samples afterwards.
bool Benchmark::update(BenchmarkProbe &probe)
{
    // Asked again on each update, so a probe whose answer changes during a run is switched at the
    // next snapshot.
    const bool matches = probe.matches(_profile);
    // Only changes are logged and passed to the probe, so updating often is cheap.
    if (probe.sampling) {
        if (_running && matches)
            return true;
        INF << "[Benchmark] Stop sampling: " << probe.name() << "\n" << std::flush;
        probe.stop_sampling();
        probe.sampling = false;
        return false;
    }
    if (!_running || !matches)
        return false;
    INF << "[Benchmark] Start sampling: " << probe.name() << "\n" << std::flush;
    probe.start_sampling();
    probe.sampling = true;
    return true;
}

BenchmarkSnapshot Benchmark::start(const std::string &profile)
{
    ScopedCriticalSection lock(_lock);
    if (_running) {
        WRN << "[Benchmark] Forcing stop of current running benchmark\n" << std::flush;
        // Ends the old run before _profile changes. A probe that matches both profiles is
        // therefore stopped and started again, not carried over.
        stop_locked();
    }
    _running = true;
    _profile = profile;
    for (BenchmarkProbe *probe : _probes) // starts those of the new profile at once
        update(*probe);
    BenchmarkSnapshot table;
    table.set("profile", profile);
    table.set("boot_time", _boot_time);
    INF << "[Benchmark] Starting benchmarking profile " << profile << "\n" << std::flush;
    return table;
}

void Benchmark::stop()
{
    ScopedCriticalSection lock(_lock);
    stop_locked();
}

void Benchmark::stop_locked()
{
    if (!_running)
        return;
    INF << "[Benchmark] Stopping benchmarking profile " << _profile << "\n" << std::flush;
    _running = false;
    for (BenchmarkProbe *probe : _probes) // with nothing running, each sampling probe stops
        update(*probe);
}

BenchmarkSnapshot Benchmark::snapshot()
{
    ScopedCriticalSection lock(_lock);
    BenchmarkSnapshot table;
    // The result is then empty, without even the profile name.
    if (!_running)
        return table;
    for (BenchmarkProbe *probe : _probes)
        if (update(*probe))
            probe->snapshot(table);
    return table;
}

// The list keeps the bare pointer, so a probe must be removed before it is destroyed. One added
// during a run is not started here; the next snapshot does that through update.
void Benchmark::add_probe(BenchmarkProbe *probe)
{
    ScopedCriticalSection lock(_lock);
    // Twice in the list it would be sampled and stopped twice.
    if (probe && std::find(_probes.begin(), _probes.end(), probe) == _probes.end())
        _probes.push_back(probe);
}

// A probe that is not in the list erases nothing and is not dereferenced; that covers null, which
// add_probe refuses.
void Benchmark::remove_probe(BenchmarkProbe *probe)
{
    ScopedCriticalSection lock(_lock);
    // Stopped here: no later update would reach it to stop it.
    if (std::erase(_probes, probe) && probe->sampling) {
        INF << "[Benchmark] Stop sampling: " << probe->name() << "\n" << std::flush;
        probe->stop_sampling();
        probe->sampling = false;
    }
}

void Benchmark::set_boot_time(float seconds)
{
    ScopedCriticalSection lock(_lock);
    _boot_time = seconds;
}

void Benchmark::push_snapshot(lua_State *L, const BenchmarkSnapshot &snapshot)
{
    luaL_checkstack(L, 3, "pushing a snapshot"); // the table, a key and its value
    lua_newtable(L);
    for (const auto &[key, value] : snapshot.fields()) {
        lua_pushlstring(L, key.data(), key.size());
        if (const std::string *text = std::get_if<std::string>(&value))
            lua_pushlstring(L, text->data(), text->size());
        else
            lua_pushnumber(L, std::get<float>(value));
        // With key and value on top, the table lies at -3. The call pops both, so three slots
        // suffice for any number of fields.
        lua_rawset(L, -3);
    }
}

namespace {

int script_start(lua_State *L, Benchmark &benchmark)
{
    // The lock is released when start returns, so the Lua table is built from the copy without
    // holding it.
    const BenchmarkSnapshot started = benchmark.start(script::Arg<std::string>::read(L, 2));
    Benchmark::push_snapshot(L, started);
    return 1;
}

int script_snapshot(lua_State *L, Benchmark &benchmark)
{
    const BenchmarkSnapshot taken = benchmark.snapshot();
    Benchmark::push_snapshot(L, taken);
    return 1;
}

} // namespace

void ScriptBinding<Benchmark>::methods(ScriptMethods<Benchmark> &m)
{
    // start(name) -> {field = value} at the start
    m.custom<&script_start>("start");
    // stop()
    m.method<&Benchmark::stop>("stop");
    // snapshot() -> {field = value}
    m.custom<&script_snapshot>("snapshot");
}

} // namespace vko
