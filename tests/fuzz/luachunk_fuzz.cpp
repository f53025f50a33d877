// Lua text through the engine's compiler and chunk loader, as the data
// compiler and dofile use them. The first byte holds the options: bit 0 a
// production compile (PRODUCTION calls dropped, debug information
// stripped), the rest a first line for lua_load.
//
// Source text: compile_script either refuses it with Lua's message or
// writes a chunk that the chunk reader loads and writes again to the same
// bytes; the swapped chunk is as long and refused by this machine's loader.
// From another first line the same source gives the same function with
// every line moved, or the same error on the moved line.
//
// Compiled chunks (first byte 27): any bytes are refused with Lua's message
// or load, and a chunk that loads writes a chunk that loads to the same
// bytes. The loader may never ask for more memory than the chunk's bytes
// justify (libFuzzer's malloc limit reports it). Loaded chunks are not run:
// they load only from the read-only data layers.

#include "tests/support/memoryarchive.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptloader.h"

#include "lauxlib.h"
#include "lobject.h"
#include "lstate.h"
#include "lua.h"
#include "lundump.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using StatePointer = std::unique_ptr<lua_State, void (*)(lua_State *)>;

StatePointer new_state() { return StatePointer(luaL_newstate(), &lua_close); }

int production_filter(const char *name) { return std::strcmp(name, "PRODUCTION") == 0; }

// Through the engine's chunk reader; false with Lua's message when refused.
bool load(lua_State *L, const std::string &chunk, std::string &error)
{
    vko::Archive archive = vko::testing::file_archive(chunk, "fuzz");
    vko::script::ChunkReader reader(archive);
    try {
        vko::script::load_chunk(L, &vko::script::ChunkReader::read, &reader, "=fuzz");
        return true;
    } catch (const vko::LuaCompileError &e) {
        error = e.what();
        return false;
    }
}

int append(lua_State *, const void *p, size_t size, void *out)
{
    static_cast<std::string *>(out)->append(static_cast<const char *>(p), size);
    return 0;
}

// The function on top of the stack written as a chunk.
std::string written(lua_State *L, bool strip)
{
    std::string out;
    if (luaU_dump(L, clvalue(L->top - 1)->l.p, append, &out, strip, 0) != 0)
        std::abort();
    return out;
}

bool compile(const std::string &text, bool production, bool swap, std::string &chunk, std::string &error)
{
    vko::Archive source = vko::testing::file_archive(text, "fuzz.lua");
    vko::Archive target = vko::testing::writable_archive("fuzz.luc");
    try {
        vko::compile_script("=fuzz", source, target, production, swap);
    } catch (const vko::LuaCompileError &e) {
        error = e.what();
        return false;
    }
    chunk = vko::testing::archive_bytes(target);
    return true;
}

void compiled(const std::string &chunk)
{
    StatePointer state = new_state();
    lua_State *L = state.get();
    std::string error;
    if (!load(L, chunk, error))
        return;
    const std::string once = written(L, false);
    lua_pop(L, 1);
    if (!load(L, once, error) || written(L, false) != once)
        std::abort();
}

// The line in front of a syntax error ("fuzz:12: ..."), or -1.
long error_line(const std::string &error)
{
    const size_t at = error.find("fuzz:");
    if (at == std::string::npos)
        return -1;
    char *end = nullptr;
    const long line = std::strtol(error.c_str() + at + 5, &end, 10);
    return end && *end == ':' ? line : -1;
}

bool same_constants(const TValue &a, const TValue &b)
{
    if (ttype(&a) != ttype(&b))
        return false;
    if (ttisnumber(&a))
        return std::memcmp(&nvalue(&a), &nvalue(&b), sizeof(lua_Number)) == 0;
    return luaO_rawequalObj(&a, &b);
}

// The same function but for its line numbers, each moved by shift.
bool moved_by(const Proto *a, const Proto *b, int shift, bool main)
{
    if (a->sizecode != b->sizecode || a->sizek != b->sizek || a->sizep != b->sizep ||
        a->sizelineinfo != b->sizelineinfo || a->sizelocvars != b->sizelocvars ||
        std::memcmp(a->code, b->code, sizeof(Instruction) * size_t(a->sizecode)) != 0)
        return false;
    if (main ? a->linedefined != 0 || b->linedefined != 0
             : b->linedefined != a->linedefined + shift || b->lastlinedefined != a->lastlinedefined + shift)
        return false;
    for (int i = 0; i < a->sizek; ++i)
        if (!same_constants(a->k[i], b->k[i]))
            return false;
    for (int i = 0; i < a->sizelineinfo; ++i)
        if (b->lineinfo[i] != a->lineinfo[i] + shift)
            return false;
    for (int i = 0; i < a->sizep; ++i)
        if (!moved_by(a->p[i], b->p[i], shift, false))
            return false;
    return true;
}

struct Source {
    const std::string *text;
    bool given = false;
};

const char *read_source(lua_State *, void *data, size_t *size)
{
    Source *source = static_cast<Source *>(data);
    *size = source->given ? 0 : source->text->size();
    source->given = true;
    return *size ? source->text->data() : nullptr;
}

// lua_load from the first line, protected as the engine loads.
bool load_from_line(lua_State *L, const std::string &text, int first_line, std::string &error)
{
    Source source{&text};
    const int status = lua_load(L, read_source, &source, "=fuzz", first_line);
    if (status != 0) {
        error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
        lua_pop(L, 1);
    }
    return status == 0;
}

void first_line(const std::string &text, bool production, int line)
{
    StatePointer state = new_state();
    lua_State *L = state.get();
    if (production)
        lua_setnamefilter(L, production_filter);
    std::string error1, error2;
    const bool loaded1 = load_from_line(L, text, 1, error1);
    const bool loaded2 = load_from_line(L, text, line, error2);
    if (loaded1 != loaded2)
        std::abort();
    if (!loaded1) {
        const long at1 = error_line(error1), at2 = error_line(error2);
        if ((at1 < 0) != (at2 < 0) || (at1 >= 0 && at2 != at1 + line - 1))
            std::abort();
        return;
    }
    if (!moved_by(clvalue(L->top - 2)->l.p, clvalue(L->top - 1)->l.p, line - 1, true))
        std::abort();
}

void source(const std::string &text, uint8_t options)
{
    const bool production = options & 1;
    std::string plain, swapped, error;
    if (compile(text, production, false, plain, error)) {
        if (!compile(text, production, true, swapped, error) || swapped.size() != plain.size() ||
            swapped.compare(0, 6, plain, 0, 6) != 0 || swapped[6] == plain[6])
            std::abort();
        StatePointer state = new_state();
        lua_State *L = state.get();
        if (!load(L, plain, error) || written(L, production) != plain)
            std::abort();
        if (load(L, swapped, error) || error.find("bad header in precompiled chunk") == std::string::npos)
            std::abort();
    }
    first_line(text, production, 1 + (options >> 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (vko::script::is_compiled_chunk(text.data(), text.size()))
        compiled(text);
    else
        source(text, data[0]);
    return 0;
}
