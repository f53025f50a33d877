// Lookups in a resource database of 100,000 entries whose resolution order
// has four properties: 25,000 names of one type, each in four variants. A
// lookup resolves one name against a context of all four properties, with
// the database's globals (Database:lookup(type, name)) or with a property
// table (Database:lookup(type, name, table)), from C++ and from a Lua loop,
// where each result is a fresh script-owned entry. The yardstick is a hash
// map from (type, name) to an entry, which cannot resolve variants at all.

#include "veskox/config/database.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/script/interpreter.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using vko::idstring;

// Each name is added in four variants, which makes the 100,000 entries.
constexpr int NAMES = 25000;
// One timed iteration is a batch of this many lookups; the items processed count lookups, so the
// rates compare across all the benchmarks here.
constexpr int LOOKUPS_PER_ITERATION = 1000;

// Declares the four properties, two values each, and the order in which they resolve. The variants
// in Fixture use these same keys and values.
const char INFO[] = "<database name=\"bench\">"
                    "<declare_property name=\"platform\" values=\"win32,x360\"/>"
                    "<declare_property name=\"language\" values=\"english,french\"/>"
                    "<declare_property name=\"quality\" values=\"high,low\"/>"
                    "<declare_property name=\"region\" values=\"eu,us\"/>"
                    "<resolution_order property0=\"platform\" property1=\"language\" property2=\"quality\" "
                    "property3=\"region\"/>"
                    "</database>";

vko::KeyValuePairs pairs(std::initializer_list<std::pair<const char *, const char *>> list)
{
    vko::KeyValuePairs result;
    for (const auto &[key, value] : list)
        result.set(idstring(key), idstring(value));
    return result;
}

// The database, the shuffled names and the yardstick map that all the benchmarks share. Building
// it adds 100,000 entries, so it is done once, through fixture().
struct Fixture {
    Fixture()
    {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        database = std::make_unique<vko::Database>(false, nullptr, "db");
        void *copy = ::operator new(sizeof INFO);
        std::memcpy(copy, INFO, sizeof INFO);
        // sizeof INFO counts the closing zero, so the store and the archive are given one byte
        // less and the terminator is not read as part of the XML.
        vko::Archive info("info.xml", new vko::ConstMemoryDataStore(copy, sizeof INFO - 1, true), 0,
                          sizeof INFO - 1, false);
        // The properties and their order are read before any entry that uses them is added.
        database->read_info(info);
        // From fully specified to no properties at all. Against the globals set below, the first
        // and the empty variant agree, the second conflicts on quality and the third on language
        // and region, so a lookup has both matches and mismatches to sort out.
        const vko::KeyValuePairs variants[] = {
            pairs({{"platform", "win32"}, {"language", "english"}, {"quality", "high"}, {"region", "eu"}}),
            pairs({{"platform", "win32"}, {"quality", "low"}}),
            pairs({{"language", "french"}, {"region", "us"}}),
            pairs({}),
        };
        const idstring type("texture");
        for (int i = 0; i < NAMES; ++i) {
            const idstring name("texture_" + std::to_string(i));
            names.push_back(name);
            for (const vko::KeyValuePairs &variant : variants) {
                const vko::DatabaseEntry entry(type, name, variant, idstring("dds"),
                                               vko::DatabaseEntry::letter_path(type, name, variant, idstring("dds")));
                const vko::DatabaseEntry *stored = database->add_entry(entry, false, true);
                // Only the variant without properties goes into the yardstick, so it holds 25,000
                // entries, one per name.
                if (variant.size() == 0)
                    yardstick.emplace(name.c_str(), stored);
            }
        }
        // The globals are set to the first variant, so a plain lookup has an entry that matches on
        // all four properties.
        context = variants[0];
        for (const vko::KeyValuePairs::Pair &pair : context.pairs())
            database->set_global(pair.key, pair.value);
        // Lookups then visit names in an order unrelated to the one they were added in, so they
        // don't profit from neighbours in memory. The fixed seed repeats the same order for every
        // run.
        std::shuffle(names.begin(), names.end(), std::mt19937(42));
    }
    ~Fixture() { vko::ThreadRegistry::unregister_thread(vko::MAIN_THREAD); }

    std::unique_ptr<vko::Database> database;
    std::vector<idstring> names;
    vko::KeyValuePairs context;
    // A map on const char pointers hashes and compares the address, not the text, so a find works
    // only with the pointer an equal idstring returns from c_str(). The type is left out of the
    // key because there is only one.
    std::unordered_map<const char *, const vko::DatabaseEntry *> yardstick;
};

Fixture &fixture()
{
    // Built on the first call. Each benchmark calls this before its timed loop, so the building is
    // never measured, and later benchmarks reuse the same database.
    static Fixture f;
    return f;
}

void BM_Lookup(benchmark::State &state)
{
    Fixture &f = fixture();
    const idstring type("texture");
    // Carries on from one iteration to the next, so 25 iterations go through all the names once
    // before any repeats.
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < LOOKUPS_PER_ITERATION; ++i) {
            benchmark::DoNotOptimize(f.database->lookup(type, f.names[next]));
            next = next + 1 == f.names.size() ? 0 : next + 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * LOOKUPS_PER_ITERATION);
}
BENCHMARK(BM_Lookup);

void BM_LookupWithProperties(benchmark::State &state)
{
    Fixture &f = fixture();
    const idstring type("texture");
    // Made once outside the loop, so only the lookup is timed. It has exactly the properties of
    // the second variant.
    const vko::KeyValuePairs context = pairs({{"platform", "win32"}, {"quality", "low"}});
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < LOOKUPS_PER_ITERATION; ++i) {
            benchmark::DoNotOptimize(f.database->lookup_with_properties(type, f.names[next], context));
            next = next + 1 == f.names.size() ? 0 : next + 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * LOOKUPS_PER_ITERATION);
}
BENCHMARK(BM_LookupWithProperties);

void BM_YardstickHashFind(benchmark::State &state)
{
    Fixture &f = fixture();
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < LOOKUPS_PER_ITERATION; ++i) {
            // The same walk over the names as in the lookups, so the difference in time is that of
            // the lookup itself.
            benchmark::DoNotOptimize(f.yardstick.find(f.names[next].c_str()));
            next = next + 1 == f.names.size() ? 0 : next + 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * LOOKUPS_PER_ITERATION);
}
BENCHMARK(BM_YardstickHashFind);

// From a Lua loop over the names; each result is a script copy.
void BM_ScriptLookup(benchmark::State &state, const char *call)
{
    Fixture &f = fixture();
    vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, true, true, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
    lua_State *L = interpreter.state();
    f.database->push(L);
    interpreter.set_global("db");
    lua_newtable(L);
    // Lua arrays start at 1, hence i + 1. The string is on top of the stack when it is stored,
    // which puts the table at -2.
    for (size_t i = 0; i < f.names.size(); ++i) {
        lua_pushstring(L, f.names[i].c_str());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    interpreter.set_global("names");
    // The call is pasted into the source as an expression and may use db, names, count and i. The
    // locals spare the loop a global access on every turn, and counting the valid entries makes
    // use of each result.
    const std::string loop = std::string("function loop(first, n) local db, names, count = db, names, #names "
                                         "local valid = 0 for i = first, first + n - 1 do "
                                         "local e = ") +
                             call + " if e:valid() then valid = valid + 1 end end return valid end";
    interpreter.run_string(loop.c_str());
    // Clears whatever loading the source left, so every iteration starts from an empty stack.
    lua_settop(L, 0);
    int first = 0;
    for (auto _ : state) {
        lua_getglobal(L, "loop");
        lua_pushnumber(L, static_cast<lua_Number>(first));
        lua_pushnumber(L, LOOKUPS_PER_ITERATION);
        interpreter.call(0, 3);
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        // Drops the result, so the stack does not grow from one iteration to the next.
        lua_settop(L, 0);
        // Steps through 0, 1000, up to 23000 and back to 0, so successive batches look up
        // different names and the last index in a batch is at most 23,999.
        first = (first + LOOKUPS_PER_ITERATION) % (NAMES - LOOKUPS_PER_ITERATION);
    }
    state.SetItemsProcessed(state.iterations() * LOOKUPS_PER_ITERATION);
}
BENCHMARK_CAPTURE(BM_ScriptLookup, globals, "db:lookup('texture', names[i % count + 1])");
// The property table is written inside the call, so Lua makes a new one for every lookup and its
// cost is part of this figure, unlike in BM_LookupWithProperties.
BENCHMARK_CAPTURE(BM_ScriptLookup, property_table,
                  "db:lookup('texture', names[i % count + 1], {platform = 'win32', quality = 'low'})");

} // namespace

BENCHMARK_MAIN();
