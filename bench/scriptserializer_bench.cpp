// Pack and unpack of a nested table whose packed form is about 1 MB (unit
// records with names, numbers, flags, a Vector3 and inner tables), against
// the same table written by a Lua writer built on string.format and read
// back with loadstring, and against a plain deep copy in Lua. Every
// benchmark counts the packed size as its bytes, so the MB/s compare times.

#include "veskox/script/interpreter.h"
#include "veskox/xml/scriptserializer.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// Runs short pieces of Lua against one shared set of data. The first benchmark to call fixture
// builds it: the Lua helpers are loaded, a sample decides the number of units, and the table, its
// packed form and its text are left in the globals data, packed and formatted. BM_Table then times
// code that only reads those globals, so they must be in place before its loop starts.
constexpr size_t TARGET_BYTES = 1 << 20;

// The data is a tree, which dump and copy rely on: neither remembers the tables it has visited.
// dump writes keys in brackets, so strings and numbers both work as keys: {id = 1} becomes return
// {["id"]=1,}. It takes any userdata for a Vector3, and nine significant digits are enough to read
// a float back unchanged. copy shares values that are not tables, so each Vector3 stays the same
// object.
const char *const SETUP = R"(
function make(n)
  local units = {}
  for i = 1, n do
    units[i] = {name = 'unit_' .. i, id = i, alive = i % 2 == 0, at = Vector3(i, i * 2, i * 0.5),
                stats = {hp = 100 - i % 50, armor = 0.25, tags = {'infantry', 'veteran', 'squad_' .. i % 7}}}
  end
  return {units = units, level = 'harbour', time = 1234.5}
end

local format, concat = string.format, table.concat
local function dump(v, out)
  local t = type(v)
  if t == 'number' then out[#out + 1] = format('%.9g', v)
  elseif t == 'string' then out[#out + 1] = format('%q', v)
  elseif t == 'boolean' then out[#out + 1] = v and 'true' or 'false'
  elseif t == 'userdata' then out[#out + 1] = format('Vector3(%.9g,%.9g,%.9g)', v.x, v.y, v.z)
  else
    out[#out + 1] = '{'
    for k, x in pairs(v) do
      out[#out + 1] = '['
      dump(k, out)
      out[#out + 1] = ']='
      dump(x, out)
      out[#out + 1] = ','
    end
    out[#out + 1] = '}'
  end
end
function format_write(v)
  local out = {'return '}
  dump(v, out)
  return concat(out)
end
function format_read(text) return loadstring(text)() end

local function copy(v)
  if type(v) ~= 'table' then return v end
  local c = {}
  for k, x in pairs(v) do c[copy(k)] = copy(x) end
  return c
end
table_copy = copy
)";

class Fixture {
public:
    Fixture()
    {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        vko::ScriptVector3 record_the_class;
        _interpreter = std::make_unique<vko::LuaInterpreter>(vko::MAIN_THREAD, true, true, true,
                                                             vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
        lua_State *L = state();
        lua_register(L, "pack", [](lua_State *S) { return vko::script::pack(S, 1); });
        // Named apart from Lua's own global unpack, which it would otherwise replace.
        lua_register(L, "unpack_values", [](lua_State *S) { return vko::script::unpack(S, 1); });
        _interpreter->run_string(SETUP);
        // Sized from a small sample so that the packed table is about 1 MB.
        const size_t sample = packed_size(100);
        // Multiplying first keeps the precision that integer division would drop: a sample of
        // 20,000 bytes gives 104,857,600 / 20,000 = 5,242 units.
        _units = static_cast<int>(TARGET_BYTES * 100 / sample);
        // Measured again because size is not quite proportional to the count: names such as
        // unit_5000 are longer than those in the sample.
        _bytes = packed_size(_units);
        run("data = make(" + std::to_string(_units) + ") packed = pack(data) formatted = format_write(data)");
    }
    ~Fixture()
    {
        // Reset by hand because a member would otherwise outlive this body, and so the thread's
        // registration.
        _interpreter.reset();
        vko::ThreadRegistry::unregister_thread(vko::MAIN_THREAD);
    }

    lua_State *state() { return _interpreter->state(); }
    size_t bytes() const { return _bytes; }
    void run(const std::string &code)
    {
        _interpreter->run_string(code.c_str());
        lua_settop(state(), 0);
    }

private:
    size_t packed_size(int units)
    {
        // The size travels in a global because run clears the stack.
        run("sample = #pack(make(" + std::to_string(units) + "))");
        lua_getglobal(state(), "sample");
        const size_t size = static_cast<size_t>(lua_tonumber(state(), -1));
        lua_settop(state(), 0);
        return size;
    }

    std::unique_ptr<vko::LuaInterpreter> _interpreter;
    int _units = 0;
    size_t _bytes = 0;
};

Fixture &fixture()
{
    static Fixture made;
    return made;
}

void BM_Table(benchmark::State &state, const char *code)
{
    Fixture &f = fixture();
    for (auto _ : state)
        f.run(code);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
    state.counters["packed_kb"] = static_cast<double>(f.bytes()) / 1024.0;
}
BENCHMARK_CAPTURE(BM_Table, pack, "local s = pack(data)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Table, unpack, "local t = unpack_values(packed)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Table, format_write, "local s = format_write(data)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Table, format_read, "local t = format_read(formatted)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Table, table_copy, "local t = table_copy(data)")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
