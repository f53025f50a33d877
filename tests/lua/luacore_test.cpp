// Our changes to the Lua core, seen through its API: collector options, the
// lexer's name filter, the first line of lua_load, the chunk writer's byte
// order, errors that jump over Lua's own frames only, and the build
// configuration (float numbers, C++ exceptions, the C stack limit).

#include "luatesting.h"

#include "lauxlib.h"
#include "lobject.h"
#include "lstate.h"
#include "lualib.h"
#include "lundump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vko_luatest::compile;
using vko_luatest::Compiled;
using vko_luatest::production_filter;

// Checks the changed Lua core through its public API and, where that shows too little, through the
// core's own structures. Tests on this fixture get a fresh state without libraries, so those that
// run library functions open them first. The chunk tests mostly compile with the shared helpers
// and load into a separate state whose allocator limits the size of a block. Finalizers and
// destructors report through the file-level counters finalized and destroyed, which a test sets to
// zero before it relies on them.
class LuaState : public ::testing::Test {
protected:
    void SetUp() override { L = luaL_newstate(); }
    void TearDown() override { lua_close(L); }

    lua_State *L = nullptr;
};

// ---------------------------------------------------------------- collector

int finalized = 0;

int count_finalized(lua_State *)
{
    ++finalized;
    return 0;
}

// Leaves one unreachable userdata whose finalizer counts.
void drop_finalizable(lua_State *L)
{
    lua_newuserdata(L, 16);
    // luaL_newmetatable leaves the table on the stack whether or not it had to create it, so __gc
    // is set on the first call and later calls reuse the registered table.
    if (luaL_newmetatable(L, "counted")) {
        lua_pushcfunction(L, count_finalized);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
}

using GcCheck = void (*)(lua_State *);

// One place where the core notices a pending collection request. Whatever prepare leaves on the
// stack, check has to consume, because the test goes on to the next site with the same state.
struct GcCheckSite {
    const char *name;
    void (*prepare)(lua_State *);  // before the request: nothing here may collect
    GcCheck check;
};

// The function for the interpreter site is compiled in prepare, because compiling is a check site
// itself and would use up the request before the call gets to it.
const GcCheckSite gc_check_sites[] = {
    {"C interface", [](lua_State *) {},
     [](lua_State *L) {
         lua_newtable(L);
         lua_pop(L, 1);
     }},
    {"interpreter", [](lua_State *L) { ASSERT_EQ(luaL_loadstring(L, "local t = {} return t"), 0); },
     [](lua_State *L) {
         // The call itself would also check on return; the table is made first.
         lua_call(L, 0, 1);
         lua_pop(L, 1);
     }},
    {"parser", [](lua_State *) {},
     [](lua_State *L) {
         ASSERT_EQ(luaL_loadstring(L, "local s = 'a string the parser interns'"), 0);
         lua_pop(L, 1);
     }},
};

// Follows one counter through the request: finalized stays 0 while the collector is stopped,
// becomes 1 at the first check after the request, stays 1 for new garbage, and becomes 2 with the
// explicit collection at the end.
TEST_F(LuaState, RequestedFullCollectionRunsOnceAtTheNextCheckEvenWhenStopped)
{
    for (const GcCheckSite &site : gc_check_sites) {
        SCOPED_TRACE(site.name);
        // Collecting first clears what earlier work left behind, and stopping afterwards keeps the
        // ordinary threshold from starting a cycle. A finalizer that runs later in the loop can
        // then be put down to the request or to the explicit collection.
        lua_gc(L, LUA_GCCOLLECT, 0);
        lua_gc(L, LUA_GCSTOP, 0);
        finalized = 0;

        drop_finalizable(L);
        lua_newtable(L);  // a check with nothing requested collects nothing
        lua_pop(L, 1);
        EXPECT_EQ(finalized, 0);

        site.prepare(L);
        // The answer -1 does not show that the request was accepted, since unknown options get the
        // same answer. The evidence is the pending flag, which is still 1 after two requests.
        EXPECT_EQ(lua_gc(L, LUA_GCREQUESTFULL, 0), -1);
        EXPECT_EQ(lua_gc(L, LUA_GCREQUESTFULL, 0), -1);  // set, not added
        EXPECT_EQ(G(L)->fullgcpending, 1);
        EXPECT_EQ(finalized, 0) << "the request itself collects nothing";

        site.check(L);
        EXPECT_EQ(finalized, 1);
        EXPECT_EQ(G(L)->fullgcpending, 0);

        // The flag was cleared by the collection before, so this userdata must outlive the next
        // check although it is already unreachable.
        drop_finalizable(L);
        lua_newtable(L);  // the second request gave no second collection
        lua_pop(L, 1);
        EXPECT_EQ(finalized, 1);
        lua_gc(L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(finalized, 2);
    }
}

TEST_F(LuaState, EstimateIsInKilobytesAndZeroBeforeTheFirstCycle)
{
    EXPECT_EQ(lua_gc(L, LUA_GCESTIMATE, 0), 0);

    // The table keeps 20000 strings of 20 to 24 characters reachable. The number makes them
    // distinct, which matters because Lua shares equal strings. With their headers and table slots
    // they come to more than 500 KB.
    lua_newtable(L);
    for (int i = 1; i <= 20000; ++i) {
        lua_pushfstring(L, "live string number %d", i);
        lua_rawseti(L, -2, i);
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    const int live_kb = lua_gc(L, LUA_GCCOUNT, 0);
    EXPECT_GT(live_kb, 500);
    // Right after a full collection nearly everything counted is live, so estimate and count must
    // agree. The tolerance of 1 allows for rounding to whole kilobytes.
    EXPECT_NEAR(lua_gc(L, LUA_GCESTIMATE, 0), live_kb, 1);

    lua_pop(L, 1);
    // With the collector stopped no cycle can end and renew the estimate. The count grows with the
    // thousand dropped tables while the estimate keeps the figure of the last cycle, even though
    // the strings are garbage by now too.
    lua_gc(L, LUA_GCSTOP, 0);
    for (int i = 0; i < 1000; ++i)
        lua_newtable(L), lua_pop(L, 1);
    EXPECT_GT(lua_gc(L, LUA_GCCOUNT, 0), live_kb);
    EXPECT_NEAR(lua_gc(L, LUA_GCESTIMATE, 0), live_kb, 1) << "garbage is not live data";
}

TEST_F(LuaState, MemoryLimitIsStoredAndNothingElse)
{
    EXPECT_EQ(G(L)->memlimit, INT_MAX);
    const lu_mem threshold = G(L)->GCthreshold;
    // The call answers 0 rather than the limit, so the stored value is read from the global state.
    // The unchanged threshold and pending flag show that a new limit neither reschedules nor
    // requests a collection.
    EXPECT_EQ(lua_gc(L, LUA_GCSETMEMLIMIT, 12345), 0);
    EXPECT_EQ(G(L)->memlimit, 12345);
    EXPECT_EQ(G(L)->GCthreshold, threshold);
    EXPECT_EQ(G(L)->fullgcpending, 0);
}

TEST_F(LuaState, UnknownCollectorOptionsAnswerMinusOneAndChangeNothing)
{
    for (int option : {11, 12, 100, -1, INT_MIN}) {
        SCOPED_TRACE(option);
        // This has to be a copy by value. The reference taken after the call is the live state,
        // and comparing it with another reference would compare the state with itself.
        const global_State before = *G(L);
        EXPECT_EQ(lua_gc(L, option, 77), -1);
        const global_State &after = *G(L);
        EXPECT_EQ(after.GCthreshold, before.GCthreshold);
        EXPECT_EQ(after.totalbytes, before.totalbytes);
        EXPECT_EQ(after.estimate, before.estimate);
        EXPECT_EQ(after.gcpause, before.gcpause);
        EXPECT_EQ(after.gcstepmul, before.gcstepmul);
        EXPECT_EQ(after.memlimit, before.memlimit);
        EXPECT_EQ(after.fullgcpending, before.fullgcpending);
        EXPECT_EQ(after.gcstate, before.gcstate);
    }
}

// -------------------------------------------------------------- name filter

struct FilterCase {
    const char *name;
    const char *source;
    const char *without_calls;  // the same source as the filter should leave it
};

const FilterCase filter_cases[] = {
    {"plain call between statements", "a = 1 PRODUCTION('x') b = 2", "a = 1  b = 2"},
    {"nested parentheses", "PRODUCTION(f(g(1), (2 + 3) * (4)), ((5)))\nx = 1", "\nx = 1"},
    {"parentheses in strings and comments",
     "PRODUCTION(\")\", '(', [[)(]], \"\\)\" --[==[ ) ]==]\n, 1) -- )\ny = 2", "\n -- )\ny = 2"},
    {"call spread over lines keeps later line numbers", "local a = 1\nPRODUCTION(a,\n  a)\nreturn a",
     "local a = 1\n\n\nreturn a"},
    {"calls one after another", "PRODUCTION(1)PRODUCTION(2) PRODUCTION (3)\nz = 3", "\nz = 3"},
    {"name as a value stays", "PRODUCTION = 5\nlocal p = PRODUCTION\nprint(p, PRODUCTION)",
     "PRODUCTION = 5\nlocal p = PRODUCTION\nprint(p, PRODUCTION)"},
    {"name as a value followed by a call", "local v = PRODUCTION\nPRODUCTION('dev')\nreturn v",
     "local v = PRODUCTION\n\nreturn v"},
    {"name as a value at the end of the input", "return PRODUCTION\n\n", "return PRODUCTION\n\n"},
    {"string argument without parentheses stays", "PRODUCTION 'text'\nPRODUCTION { 1 }",
     "PRODUCTION 'text'\nPRODUCTION { 1 }"},
    {"longer names and fields stay", "PRODUCTIONX(1) production(2) t.PRODUCTIONS(3)",
     "PRODUCTIONX(1) production(2) t.PRODUCTIONS(3)"},
    {"text that only spells the name", "s = 'PRODUCTION(1)' -- PRODUCTION(2)", "s = 'PRODUCTION(1)' -- PRODUCTION(2)"},
    {"list not closed ends the input", "x = 1\nPRODUCTION(1, (2)\ny = 2", "x = 1\n"},
    {"inside a table constructor", "t = { a = 1, PRODUCTION(2) b = PRODUCTION, [3] = 3 }",
     "t = { a = 1,  b = PRODUCTION, [3] = 3 }"},
    {"between a field name and its value", "t = { key PRODUCTION(0) = 'v' }", "t = { key  = 'v' }"},
    {"nested functions", "function f()\n  PRODUCTION(1)\n  return function() PRODUCTION() end\nend",
     "function f()\n  \n  return function()  end\nend"},
};

// Compares whole chunks byte for byte instead of running them. With debug information kept, the
// line numbers are part of the comparison, so a filter that lost count of newlines would fail here
// even if the instructions were the same.
TEST(LuaNameFilter, FilteredCompileEqualsCompileWithoutTheCalls)
{
    for (const FilterCase &c : filter_cases) {
        SCOPED_TRACE(c.name);
        for (bool strip : {false, true}) {
            const Compiled filtered = compile(c.source, "=test", {strip, false, production_filter, 1});
            const Compiled expected = compile(c.without_calls, "=test", {strip, false, nullptr, 1});
            ASSERT_EQ(filtered.status, 0) << filtered.error;
            ASSERT_EQ(expected.status, 0) << expected.error;
            EXPECT_EQ(filtered.chunk, expected.chunk) << (strip ? "stripped" : "with debug information");
        }
    }
}

TEST(LuaNameFilter, WithoutFilterCallsStayAndSyntaxErrorsAreLuas)
{
    const Compiled unfiltered = compile("PRODUCTION(1)", "=test");
    const Compiled empty = compile("", "=test");
    ASSERT_EQ(unfiltered.status, 0);
    EXPECT_NE(unfiltered.chunk, empty.chunk);

    // The error comes before the filtered call, so this shows that an active filter leaves Lua's
    // own message, token and line number alone.
    const Compiled broken = compile("x = = 1 PRODUCTION(2)", "=test", {false, false, production_filter, 1});
    EXPECT_EQ(broken.status, LUA_ERRSYNTAX);
    EXPECT_EQ(broken.error, "test:1: unexpected symbol near '='");
}

// ---------------------------------------------------------------- first line

TEST_F(LuaState, FirstLineNumbersTheChunk)
{
    struct Case {
        const char *source;
        int first_line;
        const char *message;
    } cases[] = {
        {"x = 1\nx = = 2", 1, "chunk:2: unexpected symbol near '='"},
        {"x = 1\nx = = 2", 10, "chunk:11: unexpected symbol near '='"},
        {"\n\nerror('boom')", 100, "chunk:102: boom"},
        {"local function f()\n  error('inner')\nend\nf()", 7, "chunk:8: inner"},
    };
    luaL_openlibs(L);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        // The first two cases already fail while compiling and the other two while running, so the
        // chunk is called only if it loaded. Either way the message ends up on top of the stack.
        int status = vko_luatest::load(L, c.source, "=chunk", c.first_line);
        if (status == 0)
            status = lua_pcall(L, 0, 0, 0);
        ASSERT_NE(status, 0);
        EXPECT_STREQ(lua_tostring(L, -1), c.message);
        lua_pop(L, 1);
    }
}

TEST_F(LuaState, FirstLineAlsoStartsLineInformation)
{
    luaL_openlibs(L);
    ASSERT_EQ(vko_luatest::load(L, "local a = 1\n\nfunction f()\n  return a\nend", "=chunk", 20), 0);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
    ASSERT_EQ(luaL_loadstring(L, "local i = debug.getinfo(f, 'S') return i.linedefined, i.lastlinedefined"), 0);
    ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0);
    EXPECT_EQ(lua_tointeger(L, -2), 22);
    EXPECT_EQ(lua_tointeger(L, -1), 24);
}

// --------------------------------------------------------------- byte order

const char *swap_source = R"(
local greeting, count, ratio, flag = "hello", 3, 0.1, true
local function scale(v, factor, ...)
  local n = select('#', ...)
  return function(extra) return v * factor + n + (extra or -2.5e10) end
end
t = { greeting, count, ratio, flag, nil, [1e9] = "big", name = "\0binary\255" }
return scale(count, ratio, 1, 2)(7)
)";

// Builds the swapped chunk independently, by reversing the multi-byte fields of the plain one, and
// expects the writer to produce exactly that. Byte 6, the byte-order flag, is a single byte and is
// set by hand.
TEST(LuaChunkByteOrder, SwappedChunkReversesEveryMultiByteValue)
{
    for (bool strip : {false, true}) {
        SCOPED_TRACE(strip ? "stripped" : "with debug information");
        const Compiled plain = compile(swap_source, "@swap.lua", {strip, false});
        const Compiled swapped = compile(swap_source, "@swap.lua", {strip, true});
        ASSERT_EQ(plain.status, 0) << plain.error;
        ASSERT_EQ(swapped.status, 0);
        ASSERT_EQ(swapped.chunk.size(), plain.chunk.size());

        // The length 12 is given explicitly because the literal contains zero bytes, and a string
        // built without it would end at the first of them.
        EXPECT_EQ(plain.chunk.compare(0, 12, std::string("\x1bLuaQ\0\1\4\4\4\4\0", 12)), 0);
        EXPECT_EQ(swapped.chunk[6], 0) << "byte-order flag";

        std::vector<vko_luatest::ChunkField> fields;
        ASSERT_TRUE(vko_luatest::chunk_fields(plain.chunk, fields));
        // Guards against a field walker that finds next to nothing, which would leave little of
        // the chunk under test.
        ASSERT_GT(fields.size(), 20u);
        std::string expected = plain.chunk;
        expected[6] = 0;
        size_t asymmetric = 0;
        for (const vko_luatest::ChunkField &f : fields) {
            std::reverse(expected.begin() + f.offset, expected.begin() + f.offset + f.size);
            // A value such as 0 reads the same in both directions and proves nothing about
            // swapping. Fields that do change are counted, and they must be more than half.
            if (expected.compare(f.offset, f.size, plain.chunk, f.offset, f.size) != 0)
                ++asymmetric;
        }
        EXPECT_GT(asymmetric, fields.size() / 2) << "reversing must show";
        EXPECT_EQ(swapped.chunk, expected);
    }
}

// A lua_Writer that appends to the std::string passed as data. Returning 0 tells the dump to go
// on; another value would end it with that status.
int write_to_string(lua_State *, const void *p, size_t size, void *data)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(p), size);
    return 0;
}

TEST_F(LuaState, SwappingLeavesTheFunctionAsItWas)
{
    luaL_openlibs(L);
    ASSERT_EQ(luaL_loadstring(L, swap_source), 0);
    // The closure stays on the stack during the dumps and keeps this prototype alive. It must not
    // be popped before the last of them.
    const Proto *f = clvalue(L->top - 1)->l.p;
    std::string before, swapped, after;
    ASSERT_EQ(luaU_dump(L, f, write_to_string, &before, 0, 0), 0);
    // The last argument asks for swapped bytes, the one before it for stripping. Dumping plain,
    // swapped and plain again shows whether swapping altered the prototype in place.
    ASSERT_EQ(luaU_dump(L, f, write_to_string, &swapped, 0, 1), 0);
    ASSERT_EQ(luaU_dump(L, f, write_to_string, &after, 0, 0), 0);
    EXPECT_NE(swapped, before);
    EXPECT_EQ(after, before);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    // The outer call passes 3 and 0.1 plus two extra arguments, so n is 2, and the returned
    // closure gets 7: 3 * 0.1 + 2 + 7 is 9.3.
    EXPECT_FLOAT_EQ(static_cast<float>(lua_tonumber(L, -1)), 3 * 0.1f + 2 + 7);
}

TEST_F(LuaState, LoaderAcceptsOnlyThisMachinesByteOrder)
{
    const Compiled plain = compile("return 40 + 2", "=answer");
    const Compiled swapped = compile("return 40 + 2", "=answer", {false, true});
    ASSERT_EQ(luaL_loadbuffer(L, swapped.chunk.data(), swapped.chunk.size(), "=answer"), LUA_ERRSYNTAX);
    EXPECT_STREQ(lua_tostring(L, -1), "answer: bad header in precompiled chunk");
    lua_pop(L, 1);
    ASSERT_EQ(luaL_loadbuffer(L, plain.chunk.data(), plain.chunk.size(), "=answer"), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua_tonumber(L, -1), 42);
}

// ------------------------------------------------------------ chunk loader

// Lua's allocator, refusing every block above a limit and noting the
// largest one asked for.
struct Budget {
    // Applies to a single block, not to the sum of the blocks in use.
    size_t limit;
    size_t largest = 0;
};

// Keeps the contract of lua_Alloc: size 0 frees and answers null, while null for any other size
// means failure and leaves the old block valid.
void *budget_alloc(void *ud, void *ptr, size_t, size_t nsize)
{
    Budget *budget = static_cast<Budget *>(ud);
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    // Noted before the limit is applied, so a request that is refused shows up as well.
    budget->largest = std::max(budget->largest, nsize);
    return nsize > budget->limit ? nullptr : std::realloc(ptr, nsize);
}

// Hands Lua a chunk in pieces of a fixed size.
struct Pieces {
    // Borrowed, so the string has to outlive the load.
    const std::string *chunk;
    size_t piece;
    size_t at = 0;
};

// Returns pointers straight into the chunk, which stay valid between calls as a lua_Reader
// requires. Ten bytes in pieces of three arrive as 3, 3, 3 and 1, and the next call answers size 0
// and null, which ends the input.
const char *read_pieces(lua_State *, void *data, size_t *size)
{
    Pieces *p = static_cast<Pieces *>(data);
    *size = std::min(p->piece, p->chunk->size() - p->at);
    const char *bytes = p->chunk->data() + p->at;
    p->at += *size;
    return *size ? bytes : nullptr;
}

struct Loaded {
    int status;
    std::string text;  // the error, or the loaded function written again
    size_t largest;    // block asked of the allocator
};

// Loads a chunk into a state of its own in which no block may exceed 1 MB. The default piece size
// hands the whole chunk over at once. Error text is copied out before lua_close frees it, and
// budget must outlive the state because closing still calls the allocator.
Loaded load_chunk(const std::string &chunk, size_t piece = SIZE_MAX)
{
    Budget budget{1 << 20};
    lua_State *L = lua_newstate(budget_alloc, &budget);
    Pieces pieces{&chunk, piece};
    Loaded result{lua_load(L, read_pieces, &pieces, "=chunk", 1), "", 0};
    if (result.status != 0)
        result.text = lua_tostring(L, -1);
    else
        EXPECT_EQ(luaU_dump(L, clvalue(L->top - 1)->l.p, write_to_string, &result.text, 0, 0), 0);
    lua_close(L);
    result.largest = budget.largest;
    return result;
}

const char *const unexpected_end = "chunk: unexpected end in precompiled chunk";

TEST(LuaChunkLoader, LoadsAChunkHandedOverInPiecesOfAnySize)
{
    const Compiled plain = compile(swap_source, "@swap.lua");
    ASSERT_EQ(plain.status, 0) << plain.error;
    // Pieces of 1, 3 and 7 bytes split four-byte values between two reader calls, so the loader
    // has to put them together across the border.
    for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(8012), plain.chunk.size()}) {
        SCOPED_TRACE(piece);
        const Loaded loaded = load_chunk(plain.chunk, piece);
        ASSERT_EQ(loaded.status, 0) << loaded.text;
        EXPECT_TRUE(loaded.text == plain.chunk) << "written again, the chunk must be the same";
    }
}

TEST(LuaChunkLoader, EveryCountIsBoundByTheBytesLeft)
{
    // A short chunk whose first string claims 2.4 GB.
    const std::string header = compile("", "=empty").chunk.substr(0, LUAC_HEADERSIZE);
    // In little-endian order the four length bytes are 0x90000000, or 2415919104, while a single
    // byte follows. The explicit 5 is needed because the literal starts with zero bytes.
    const Loaded tiny = load_chunk(header + std::string("\0\0\0\x90x", 5));
    EXPECT_EQ(tiny.text, unexpected_end);
    // Refused requests are noted too, so this shows that the claimed size was not even asked for.
    // The bound also covers the blocks taken to create the state.
    EXPECT_LT(tiny.largest, 4096u);

    const Compiled plain = compile(swap_source, "@swap.lua");
    ASSERT_EQ(plain.status, 0) << plain.error;
    std::vector<vko_luatest::ChunkField> fields;
    ASSERT_TRUE(vko_luatest::chunk_fields(plain.chunk, fields));
    size_t counts = 0;
    for (const vko_luatest::ChunkField &f : fields) {
        if (!f.count)
            continue;
        ++counts;
        for (uint32_t claim : {0x7FFFFFFFu, 0x10000000u, 0x100000u}) {
            SCOPED_TRACE(testing::Message() << "count at " << f.offset << " set to " << claim);
            std::string chunk = plain.chunk;
            // Copied in this machine's byte order, which is also the order of a plain chunk. The
            // smallest claim, 0x100000, is 1048576 elements and still far more than the chunk can
            // hold.
            std::memcpy(&chunk[f.offset], &claim, 4);
            const Loaded loaded = load_chunk(chunk, 8012);
            EXPECT_EQ(loaded.text, unexpected_end);
            // Loaded objects take more room than their written form, so the bound is a multiple of
            // the chunk size and not the size itself.
            EXPECT_LT(loaded.largest, 8 * plain.chunk.size()) << "allocated before the bytes were there";
        }
    }
    EXPECT_GT(counts, 20u);
}

TEST(LuaChunkLoader, EveryShortChunkEndsUnexpectedly)
{
    const Compiled plain = compile(swap_source, "@swap.lua");
    ASSERT_EQ(plain.status, 0) << plain.error;
    // Size 0 is left out because empty input is a valid source text, and the full size because
    // that chunk loads.
    for (size_t size = 1; size < plain.chunk.size(); ++size) {  // the first byte makes it a chunk
        SCOPED_TRACE(size);
        const Loaded loaded = load_chunk(plain.chunk.substr(0, size), 5);
        ASSERT_EQ(loaded.status, LUA_ERRSYNTAX);
        EXPECT_EQ(loaded.text, unexpected_end);
    }
}

TEST(LuaChunkLoader, OnlyASourceMayBeAnEmptyString)
{
    // A string written with length 0 loads as a null string, which every
    // later use of a constant or a name dereferences.
    const Compiled plain = compile("local lv = 'k' local function f() return lv end return f", "@names.lua");
    ASSERT_EQ(plain.status, 0) << plain.error;
    struct Case {
        const char *name;
        // The written length includes the closing zero byte: the one letter k is stored with
        // length 2, and lv with length 3.
        std::string written;  // length and bytes as the chunk holds them
        // Counts matches from 0. The name lv is written twice with the same bytes, so the upvalue
        // name and the local name differ only by position.
        int occurrence;
    } cases[] = {
        {"string constant", std::string("\2\0\0\0k\0", 6), 0},
        {"upvalue name", std::string("\3\0\0\0lv\0", 7), 0},  // the nested function comes first
        {"local name", std::string("\3\0\0\0lv\0", 7), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t at = plain.chunk.find(c.written);
        for (int i = 0; i < c.occurrence && at != std::string::npos; ++i)
            at = plain.chunk.find(c.written, at + 1);
        ASSERT_NE(at, std::string::npos);
        std::string chunk = plain.chunk;
        // Length and text are replaced together by a zero length. The fields behind it move up and
        // still parse, which leaves the empty string as the single thing wrong with the chunk.
        chunk.replace(at, c.written.size(), std::string(4, '\0'));
        EXPECT_EQ(load_chunk(chunk).text, "chunk: bad string in precompiled chunk");
    }
    // The untouched chunk must load, otherwise the failures above could have a cause other than
    // the replaced string.
    EXPECT_EQ(load_chunk(plain.chunk).status, 0);
}

// ------------------------------------------------------ build configuration

TEST_F(LuaState, NumbersAreFloatsPrintedWithFourteenDigits)
{
    // The expected texts below follow from the four-byte type. 2^24 + 1 has no float of its own
    // and falls back to 16777216, and near 123456789 floats are 8 apart, so the nearest one is
    // 123456792.
    EXPECT_EQ(sizeof(lua_Number), 4u);
    luaL_openlibs(L);
    struct Case {
        const char *expression;
        const char *text;
    } cases[] = {
        {"0.1", "0.10000000149012"},
        {"1/3", "0.33333334326744"},
        {"2^24 + 1", "16777216"},
        {"tonumber('3.14159265358979')", "3.1415927410126"},
        {"1e38 * 10", "inf"},
        {"123456789", "123456792"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(luaL_loadstring(L, (std::string("return tostring(") + c.expression + ")").c_str()), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        EXPECT_STREQ(lua_tostring(L, -1), c.text) << c.expression;
        lua_pop(L, 1);
    }
}

// Runs the chunk and answers its results as their tostring texts.
std::vector<std::string> results_of(lua_State *L, const char *chunk)
{
    // Results lie above this index, so values the caller already had on the stack are neither
    // converted nor removed. The state must have its base library open, because tostring is looked
    // up as a global.
    const int base = lua_gettop(L);
    EXPECT_EQ(luaL_loadstring(L, chunk), 0) << lua_tostring(L, -1);
    EXPECT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
    std::vector<std::string> texts;
    lua_getglobal(L, "tostring");
    // The tostring function lies on top of the results, so the loop stops one below the top. A nil
    // result becomes the text nil and keeps its place in the list.
    for (int i = base + 1; i < lua_gettop(L); ++i) {
        // lua_call consumes the function it calls, so a copy is called and the original stays for
        // the next result.
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        texts.push_back(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    lua_settop(L, base);
    return texts;
}

// In C++, converting a float outside the target's range is undefined, so the core has to settle
// the answer itself. 2^62 still fits and converts exactly, while 2^63, the infinities and NaN give
// PTRDIFF_MIN, which is also the true value of -2^63.
TEST_F(LuaState, NumbersOutsideTheIntegerRangeConvertToTheSmallestInteger)
{
    struct Case {
        float number;
        lua_Integer integer;
    } cases[] = {
        {3.75f, 3}, {-3.75f, -3}, {0x1p62f, lua_Integer(1) << 62}, {-0x1p63f, PTRDIFF_MIN},
        {0x1p63f, PTRDIFF_MIN}, {1e30f, PTRDIFF_MIN}, {-1e30f, PTRDIFF_MIN}, {HUGE_VALF, PTRDIFF_MIN},
        {-HUGE_VALF, PTRDIFF_MIN}, {NAN, PTRDIFF_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        lua_pushnumber(L, c.number);
        EXPECT_EQ(lua_tointeger(L, -1), c.integer);
        lua_pop(L, 1);
    }
}

TEST_F(LuaState, EveryNumberConvertsWhereScriptsNeedAnInteger)
{
    luaL_openlibs(L);
    // In the first chunk -k * 10 overflows float to minus infinity, so t[-1/0] finds 6, while
    // reading with a NaN key gives nil. In the second, byte(1e30) returns no value, hence two
    // results for three calls. 366 days after the start of 1970 is 2 January 1971.
    struct Case {
        const char *chunk;
        std::vector<std::string> results;
    } cases[] = {
        // Table keys: constants while compiling, values at run time.
        {"local t = {[1e30] = 1, [-1e30] = 2, [2^31] = 3, [-2^31] = 4}\n"
         "local k = 1e38 t[k] = 5 t[-k * 10] = 6\n"
         "return t[1e30], t[-1e30], t[2^31], t[-2^31], t[1e38], t[-1/0], t[0/0]",
         {"1", "2", "3", "4", "5", "6", "nil"}},
        {"return string.rep('x', 1e30), ('abc'):sub(-1e30), ('abc'):byte(1e30)", {"", "abc"}},
        {"return string.format('%d %i %c', 1e30, -1e30, 65.9)",
         {"-9223372036854775808 -9223372036854775808 A"}},
        {"return string.format('%x %X %o %u', -1, 2^63, -8, 1e30)",
         {"ffffffffffffffff 8000000000000000 1777777777777777777770 9223372036854775808"}},
        {"return os.date('!%Y', 1e30), os.difftime(1e30, -1e30), os.date('!%Y', 86400 * 366)",
         {"nil", "0", "1971"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(results_of(L, c.chunk), c.results);
    }
}

TEST_F(LuaState, ReadOfNoBytesTellsWhetherTheFileGoesOn)
{
    luaL_openlibs(L);
    const std::vector<std::string> expected{"", "x", "nil", ""};
    // Reading no bytes consumes nothing: the first read gives an empty string and x is still there
    // for the second. At the end of the file the same request gives nil. The seek goes back to the
    // start and is also what C requires between writing and reading one stream.
    EXPECT_EQ(results_of(L, "local f = io.tmpfile() f:write('x') f:seek('set')\n"
                            "local before, byte, after = f:read(0), f:read(1), f:read(0)\n"
                            "f:close() return before, byte, after, ''"),
              expected);
}

TEST_F(LuaState, CStackLimitIs2048Slots)
{
    EXPECT_TRUE(lua_checkstack(L, 2048));
    EXPECT_FALSE(lua_checkstack(L, 2049));
    // The limit counts slots in use as well as those asked for: with 48 in use, 2000 more make
    // exactly 2048 and 2001 are too many. The successful check above already made room for these
    // 48.
    lua_settop(L, 48);
    EXPECT_TRUE(lua_checkstack(L, 2000));
    EXPECT_FALSE(lua_checkstack(L, 2001));
}

int destroyed = 0;

// Counts frames that were left by proper unwinding. A jump over the frame would leave destroyed
// unchanged.
struct Guard {
    ~Guard() { ++destroyed; }
};

TEST_F(LuaState, LuaErrorsAreCppExceptionsThatUnwindEngineFrames)
{
    destroyed = 0;
    // The function is called straight from C++, so luaL_error has no Lua caller whose position it
    // could put in front, and the message can be compared as a whole.
    lua_pushcfunction(L, [](lua_State *L) -> int {
        Guard guard;
        return luaL_error(L, "raised with %s", "a guard alive");
    });
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(L, -1), "raised with a guard alive");
    EXPECT_EQ(destroyed, 1) << "a long jump would have skipped the destructor";
}

// Ways a Lua error leaves an engine frame that holds a guard. Errors jump
// over Lua's own frames; over an engine frame they must be thrown.
struct Crossing {
    const char *name;
    void (*prepare)(lua_State *L);
    const char *script;
};

int raise_under_guard(lua_State *L)
{
    Guard guard;
    return luaL_error(L, "boom");
}

// Calls the global named by its argument, with its other arguments.
int call_under_guard(lua_State *L)
{
    // Stands before the first call that can raise, so that a failing argument check would unwind
    // through it too.
    Guard guard;
    lua_getglobal(L, luaL_checkstring(L, 1));
    // Puts the function in the place of its name, so that the arguments already follow it. For
    // engine('error', 'boom', 0) the stack becomes error, 'boom', 0, and lua_call gets 3 - 1 = 2
    // arguments.
    lua_replace(L, 1);
    lua_call(L, lua_gettop(L) - 1, 0);
    return 0;
}

void raise_in_hook(lua_State *L, lua_Debug *)
{
    Guard guard;
    // Removes the hook before raising. It is set to run after each instruction and would otherwise
    // fire again in code that runs later on this state.
    lua_sethook(L, nullptr, 0, 0);
    luaL_error(L, "boom");
}

// Each script is written to cross exactly one guarded frame, which the test relies on when it
// expects a single destruction. The level 0 passed to error keeps a position from being added.
const Crossing CROSSINGS[] = {
    {"raised in the engine function", nullptr, "raise()"},
    {"raised in Lua called by the engine", nullptr, "function fail() error('boom', 0) end engine('fail')"},
    {"raised by a library function called by the engine", nullptr, "engine('error', 'boom', 0)"},
    {"raised after an error jumped inside the engine's call", nullptr,
     "function fail() pcall(error, 'inner') error('boom', 0) end engine('fail')"},
    {"raised in a coroutine and handed on", nullptr,
     "local ok, e = coroutine.resume(coroutine.create(function() raise() end)) error(e, 0)"},
    {"raised in a hook", [](lua_State *L) { lua_sethook(L, raise_in_hook, LUA_MASKCOUNT, 1); },
     "local x = 0 for i = 1, 10 do x = x + i end"},
};

TEST_F(LuaState, LuaErrorsUnwindEveryEngineFrameTheyCross)
{
    luaL_openlibs(L);
    lua_register(L, "raise", raise_under_guard);
    lua_register(L, "engine", call_under_guard);
    for (const Crossing &c : CROSSINGS) {
        SCOPED_TRACE(c.name);
        destroyed = 0;
        ASSERT_EQ(luaL_loadstring(L, c.script), 0);
        // Runs after the script is loaded and right before the call, so the hook meets the script
        // and nothing before it.
        if (c.prepare)
            c.prepare(L);
        EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
        const std::string message = lua_tostring(L, -1);
        // luaL_error puts the script's position in front when Lua code called the function, so the
        // end of the message is what the cases have in common.
        EXPECT_TRUE(message.ends_with("boom")) << message;
        EXPECT_EQ(destroyed, 1);
        // The state is shared by the cases, so this count must be back at zero after an error, or
        // the next case would start with a leftover.
        EXPECT_EQ(G(L)->nforeign, 0u);
        lua_settop(L, 0);
    }
}

TEST_F(LuaState, ReaderMayRaiseALuaErrorOverItsFrame)
{
    destroyed = 0;
    lua_Reader reader = [](lua_State *L, void *, size_t *) -> const char * {
        Guard guard;
        luaL_error(L, "unreadable");
        return nullptr;
    };
    // The reader's own error comes through as LUA_ERRRUN with its text unchanged, not as a syntax
    // error of the chunk being read.
    EXPECT_EQ(lua_load(L, reader, nullptr, "=reader", 1), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(L, -1), "unreadable");
    EXPECT_EQ(destroyed, 1);
}

// The order of the tests matters: clvalue is valid for functions only, and islib belongs to the C
// form of the closure union, so isC has to be checked first.
bool is_library_function_on_top(lua_State *L)
{
    const TValue *o = L->top - 1;
    return ttisfunction(o) && clvalue(o)->c.isC && clvalue(o)->c.islib;
}

bool pushed_in_hook = false;

void push_in_call_hook(lua_State *L, lua_Debug *)
{
    lua_pushcfunction(L, raise_under_guard);
    // Once true the flag stays true, so a later hook call cannot hide what an earlier one saw. The
    // pushed function is inspected and popped without being called.
    pushed_in_hook = pushed_in_hook || is_library_function_on_top(L);
    lua_pop(L, 1);
}

// Only these may be jumped over; everything else counts as engine code.
TEST_F(LuaState, LibraryFunctionsAndTheClosuresTheyMakeAreKnown)
{
    luaL_openlibs(L);
    // Stands for engine code that creates a function while it runs. Both engine itself and the
    // function it returns must lack the library mark, whereas closures made by gmatch and
    // coroutine.wrap must carry it.
    lua_register(L, "engine", [](lua_State *L) -> int {
        lua_pushcfunction(L, raise_under_guard);
        return 1;
    });
    const struct {
        const char *expression;
        bool library;
    } cases[] = {
        {"error", true},
        {"string.gmatch('a', 'a')", true},
        {"coroutine.wrap(function() end)", true},
        {"engine", false},
        {"engine()", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        ASSERT_EQ(luaL_loadstring(L, (std::string("return ") + c.expression).c_str()), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        EXPECT_EQ(is_library_function_on_top(L), c.library);
        lua_settop(L, 0);
    }
    lua_pushcfunction(L, raise_under_guard);
    EXPECT_FALSE(is_library_function_on_top(L));
    lua_settop(L, 0);

    // A hook runs while the function it hears of is current.
    ASSERT_EQ(luaL_loadstring(L, "tostring(1)"), 0);
    // The call hook also fires for tostring, a library function. A function pushed at that moment
    // must not take over the mark of the function that happens to be current.
    lua_sethook(L, push_in_call_hook, LUA_MASKCALL, 0);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), 0);
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_FALSE(pushed_in_hook);
}

TEST_F(LuaState, EngineExceptionsPassThroughUnprotectedLuaFrames)
{
    lua_register(L, "engine", [](lua_State *) -> int { throw std::runtime_error("from the engine"); });
    ASSERT_EQ(luaL_loadstring(L, "local function inner() engine() end inner()"), 0);
    EXPECT_THROW(
        {
            try {
                // Called without lua_pcall, so no protected call stands between the throw and this
                // frame, and the exception has to arrive with its type and text intact.
                lua_call(L, 0, 0);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "from the engine");
                // The inner handler checks the text, then throws again so that EXPECT_THROW can
                // check the type.
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(LuaState, PanicFunctionMayRaiseAnEngineException)
{
    luaL_openlibs(L);
    // Without a protected call the core hands the error to the panic function with the message on
    // top of the stack. Throwing leaves that function without returning to Lua, which would end
    // the process. The exception holds its own copy of the text.
    lua_atpanic(L, [](lua_State *L) -> int { throw std::runtime_error(lua_tostring(L, -1)); });
    ASSERT_EQ(luaL_loadstring(L, "error('unprotected')"), 0);
    try {
        lua_call(L, 0, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        // luaL_loadstring uses the source itself as the chunk name, which is why the whole
        // statement appears in the position.
        EXPECT_STREQ(e.what(), "[string \"error('unprotected')\"]:1: unprotected");
    }
}

} // namespace
