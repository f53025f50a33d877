/*
 * Compiles Lua source into binary chunks and runs script files inside a Lua state. Both directions
 * pull their input through ChunkReader, which turns an archive into the pieces Lua's loader asks
 * for. require maps a module name to its compiled file and keeps the result in package.loaded,
 * while dofile does the opening, checking and running for it. Results travel on the Lua stack, and
 * each count returned tells how many values lie on top. Work on package.loaded goes through
 * protected_call, because it can raise Lua errors.
 */
#include "veskox/script/scriptloader.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/files/compiledpath.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/files/virtualfilesystem.h"

#include "platform/files.h"

#include <algorithm>
#include <cstring>
#include <memory>

// The chunk writer works on the loaded function itself; its macros go last.
#include "lauxlib.h"
#include "lobject.h"
#include "lstate.h"
#include "lua.h"
#include "lundump.h"

namespace vko {

namespace {

// A script names files inside the mounted roots only. ".." that stays
// inside is resolved; ".." that climbs out answers the empty text.
std::string inside_roots(const std::string &path)
{
    int depth = 0;
    bool climbs = false;
    size_t start = 0;
    // The test is <= so that the part after the last separator is seen too; an empty path gives
    // one empty part and comes back unchanged.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            climbs = true;
            // Depth is checked at each part, not just at the end: "data/../../data/x" goes 1, 0,
            // -1 and is refused although it would come back down.
            if (--depth < 0)
                return std::string();
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return climbs ? resolve_relative_path("", path) : path;
}

int production_filter(const char *name) { return std::strcmp(name, "PRODUCTION") == 0; }

int write_block(lua_State *, const void *data, size_t size, void *target)
{
    const char *bytes = static_cast<const char *>(data);
    // The archive takes a 32-bit count, so a larger block goes out in several writes.
    while (size > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
        static_cast<Archive *>(target)->checked_write(bytes, n);
        bytes += n;
        size -= n;
    }
    // Zero tells luaU_dump to go on; any other value would stop the dump.
    return 0;
}

// package.loaded of the state, pushed; a state without it cannot require.
void push_loaded_table(lua_State *L)
{
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "loaded");
        lua_remove(L, -2);
        if (lua_istable(L, -1))
            return;
    }
    luaL_error(L, "[Lua] require needs the table package.loaded");
}

} // namespace

void compile_script(const std::string &chunk_name, Archive &source, Archive &target, bool production, bool swap)
{
    // A state of Lua's own, untouched by the engine's set-up.
    std::unique_ptr<lua_State, void (*)(lua_State *)> state(luaL_newstate(), &lua_close);
    VKO_ASSERT(state != nullptr, "Cannot create lua state");
    lua_State *L = state.get();
    // The filter acts while source is compiled, so it has to be set before load_chunk.
    if (production)
        lua_setnamefilter(L, &production_filter);
    auto reader = std::make_unique<script::ChunkReader>(source);
    script::load_chunk(L, &script::ChunkReader::read, reader.get(), chunk_name.c_str());
    // Stays alive on the stack while it is written.
    const Proto *function = clvalue(L->top - 1)->l.p;
    script::protected_call(L, [&](lua_State *S) { luaU_dump(S, function, &write_block, &target, production, swap); });
}

namespace script {

ChunkReader::ChunkReader(Archive &archive) : _archive(archive) {}

// Null with size 0 is Lua's end of input. The returned piece lives in the reader's buffer and
// holds only until the next call; 20000 bytes arrive as 8012, 8012 and 3976.
const char *ChunkReader::read(lua_State *, void *data, size_t *size)
{
    ChunkReader *reader = static_cast<ChunkReader *>(data);
    const uint64_t position = reader->_archive.position();
    const uint64_t end = reader->_archive.size();
    if (position >= end) {
        *size = 0;
        return nullptr;
    }
    // The minimum is taken in 64 bits, before the cast, so a huge remainder is not cut to a wrong
    // small count.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - position, CHUNK_READ_BLOCK));
    reader->_archive.checked_read(reader->_buffer, n);
    *size = n;
    return reader->_buffer;
}

int dofile(lua_State *L, const std::string &path)
{
    const std::string file = inside_roots(path);
    VirtualFileSystem *files = VirtualFileSystem::instance();
    Archive archive;
    if (!file.empty() && files != nullptr && files->root() != nullptr) {
        try {
            if (files->exists(file))
                archive = files->open(file, "r", "", 0);
        } catch (const DiskError &) {
            // Not openable is the same failure as not there.
        }
    }
    // A refused path, a missing file system and a failed open all leave the archive invalid and
    // end here, with the path as the caller wrote it.
    if (!Archive::valid(archive))
        throw LuaCompileError("[Lua] Cannot load file " + path);
    if (archive.size() == 0)
        throw LuaCompileError("[Lua] Empty lua file " + path);

    char first = 0;
    archive.checked_read(&first, 1);
    // ChunkReader starts at the current position, so without the rewind Lua would miss the first
    // byte.
    archive.set_position(0, 0);
    if (is_compiled_chunk(&first, 1) && !files->read_only_layer(file))
        throw LuaCompileError("[Lua] Compiled chunks load only from read-only data: " + path);

    // Taken before the chunk is pushed; the call removes the function, so growth above base is
    // exactly the results.
    const int base = lua_gettop(L);
    auto reader = std::make_unique<ChunkReader>(archive);
    load_chunk(L, &ChunkReader::read, reader.get(), path.c_str());
    // Frees the buffer before the script runs, so nested loads don't each hold one.
    reader.reset();
    call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - base;
}

int require(lua_State *L, const std::string &name)
{
    std::string path = name;
    // The size test keeps size() - 4 from wrapping. "util" and "util.lua" end up with the same
    // key.
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".lua") != 0)
        path += ".lua";
    path = "data/lib/" + path;
    VirtualFileSystem *files = VirtualFileSystem::instance();
    const std::string key = files != nullptr && files->root() != nullptr ? files->system_path(path) : path;

    bool loaded = false;
    protected_call(L, 0, LUA_MULTRET, [&](lua_State *S) -> int {
        push_loaded_table(S);
        lua_pushlstring(S, key.data(), key.size());
        lua_rawget(S, -2);
        if (!lua_isnil(S, -1)) {
            loaded = true;
            return 1;
        }
        // Marked before it runs: a module required while it loads gets true.
        lua_pushlstring(S, key.data(), key.size());
        lua_pushboolean(S, 1);
        // The stack holds table, nil, key, true, which puts the table at -4.
        lua_rawset(S, -4);
        return 0;
    });
    if (loaded)
        return 1;

    const int base = lua_gettop(L);
    // In the form messages and stack traces show.
    const int count = dofile(L, platform::shown_path(compiled_file_path(path, PLATFORM_WIN32)));
    // Only the first result is stored, and only when true in Lua; otherwise the mark set above
    // stays. It also stays when dofile throws.
    if (count > 0 && lua_toboolean(L, base + 1)) {
        VKO_ASSERT(lua_checkstack(L, 1), "Lua stack overflow");
        // The call consumes this copy, leaving the caller's results in place.
        lua_pushvalue(L, base + 1);
        protected_call(L, 1, 0, [&](lua_State *S) -> int {
            push_loaded_table(S);
            lua_pushlstring(S, key.data(), key.size());
            lua_pushvalue(S, 1);
            lua_rawset(S, -3);
            return 0;
        });
    }
    return count;
}

int script_require(lua_State *L)
{
    const std::string name = luaL_checkstring(L, 1);
    return require(L, name);
}

int script_dofile(lua_State *L)
{
    const std::string path = luaL_checkstring(L, 1);
    return dofile(L, path);
}

} // namespace script

} // namespace vko
