#pragma once

// Named benchmarking profiles. While a profile runs, every registered probe
// that belongs to it samples its measurements, and snapshots collect them.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vko {

// The fields of the script table a benchmark call answers with, in the order
// they were set; setting a key again replaces its value, as in a table.
class BenchmarkSnapshot {
public:
    using Value = std::variant<std::string, float>;

    void set(const std::string &key, const std::string &text);
    void set(const std::string &key, const char *text) { set(key, std::string(text)); }
    void set(const std::string &key, float number);

    const std::vector<std::pair<std::string, Value>> &fields() const { return _fields; }
    // Null when the key was never set.
    const Value *find(const std::string &key) const;
    bool empty() const { return _fields.empty(); }

private:
    void put(const std::string &key, Value value);

    std::vector<std::pair<std::string, Value>> _fields;
};

class BenchmarkProbe {
public:
    virtual ~BenchmarkProbe() = default;
    virtual bool matches(const std::string &profile) const = 0;
    virtual std::string name() const = 0;
    virtual void snapshot(BenchmarkSnapshot &table) = 0;
    virtual void start_sampling() = 0;
    virtual void stop_sampling() = 0;

    bool sampling = false;
};

class Benchmark;
VKO_SCRIPT_CLASS(Benchmark, "Benchmark", NoScriptBase);

class Benchmark : public AutoCreatedSingleton<Benchmark>,
                  public ScriptReferenceBase,
                  public ScriptReference<Benchmark> {
public:
    static constexpr uint32_t TYPE_ID = 0x6D61726B;
    VKO_SCRIPT_OBJECT(Benchmark, push_cached_handle)

    Benchmark() = default;

    // A new script table of the snapshot's fields.
    static void push_snapshot(lua_State *L, const BenchmarkSnapshot &snapshot);

    // Stops a running profile first. The answer holds "profile" and "boot_time".
    BenchmarkSnapshot start(const std::string &profile);
    void stop();
    // The values of every sampling probe; empty while no profile runs.
    BenchmarkSnapshot snapshot();

    // Probes are not owned; one is removed before it is destroyed, and
    // stops sampling when it is.
    void add_probe(BenchmarkProbe *probe);
    void remove_probe(BenchmarkProbe *probe);
    void set_boot_time(float seconds);

    bool running() const { return _running; }
    const std::string &profile() const { return _profile; }

private:
    bool update(BenchmarkProbe &probe);
    void stop_locked();

    bool _running = false;
    std::string _profile;
    CriticalSection _lock;
    std::vector<BenchmarkProbe *> _probes;
    float _boot_time = 0.0f;
};

} // namespace vko
