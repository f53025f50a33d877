/*
 * Compiles Lua source to a binary chunk in memory and takes such chunks apart again. Compiling
 * feeds the text to lua_load through a reader callback, then passes the resulting function
 * prototype to luaU_dump, whose writer callback gathers the pieces in a string. The walker follows
 * the chunk's nested layout from the header to the last byte and records where each multi-byte
 * value lies. Each compile uses a Lua state of its own, so nothing carries over between calls.
 */
#include "luatesting.h"

#include "lauxlib.h"
#include "lobject.h"
#include "lstate.h"
#include "lundump.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vko_luatest {

namespace {

struct Source {
    const std::string *text;
    bool given;
};

// Hands over the whole text on the first call and signals the end with null and size 0 on the
// next. The pointer leads into the caller's string, which must stay unchanged until lua_load
// returns.
const char *read_source(lua_State *, void *data, size_t *size)
{
    Source *source = static_cast<Source *>(data);
    if (source->given) {
        *size = 0;
        return nullptr;
    }
    source->given = true;
    *size = source->text->size();
    return source->text->data();
}

// The writer is called once per piece, so the pieces are appended. Returning 0 tells luaU_dump to
// go on; any other value would stop it.
int write_chunk(lua_State *, const void *p, size_t size, void *data)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(p), size);
    return 0;
}

// Reads a chunk front to back, noting every value wider than a byte.
class ChunkWalker {
public:
    ChunkWalker(const std::string &chunk, std::vector<ChunkField> &fields)
        : chunk_(chunk), fields_(fields)
    {
    }

    // The header is skipped by its fixed size without being checked. Bytes left over after the
    // main function count as failure, and fields recorded before a failure stay in the list.
    bool walk()
    {
        if (chunk_.size() < LUAC_HEADERSIZE)
            return false;
        pos_ = LUAC_HEADERSIZE;
        return function() && pos_ == chunk_.size();
    }

private:
    // pos_ never passes the end, so the subtraction cannot wrap; testing pos_ + n instead could
    // overflow for a huge length.
    bool bytes(size_t n)
    {
        if (chunk_.size() - pos_ < n)
            return false;
        pos_ += n;
        return true;
    }

    // Records the position before moving past the value. out holds four bytes, so callers that
    // pass it must ask for a size of at most 4.
    bool value(size_t size, uint32_t *out = nullptr, bool count = false)
    {
        if (chunk_.size() - pos_ < size)
            return false;
        if (out) {
            *out = 0;
            std::memcpy(out, chunk_.data() + pos_, size);
        }
        fields_.push_back({pos_, size, count});
        pos_ += size;
        return true;
    }

    bool count(uint32_t &n)
    {
        // Counts bound the walk; a chunk cannot hold more items than bytes.
        return value(4, &n, true) && n <= chunk_.size();
    }

    // A length of 0 stands alone with no bytes after it, as for the source name in a stripped
    // chunk.
    bool string()
    {
        uint32_t length = 0;
        return value(4, &length, true) && bytes(length);
    }

    // A count followed by that many items.
    template <typename Item>
    bool list(Item item)
    {
        uint32_t n = 0;
        if (!count(n))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!item())
                return false;
        return true;
    }

    bool constant()
    {
        if (!bytes(1))
            return false;
        // bytes(1) has already moved past the type tag, so the tag lies one position back.
        switch (chunk_[pos_ - 1]) {
        case LUA_TNIL:
            return true;
        case LUA_TBOOLEAN:
            return bytes(1);
        case LUA_TNUMBER:
            return value(sizeof(lua_Number));
        case LUA_TSTRING:
            return string();
        default:
            return false;
        }
    }

    // The order of these reads is the chunk format itself; swapping two would misread everything
    // behind them. Nested functions recurse through the third list. The smallest function takes 40
    // bytes: an empty name, two line numbers and the four single bytes at 4 each, then six empty
    // lists at 4 each.
    bool function()
    {
        // source, first and last line, four single-byte counts and flags
        return string() && value(4) && value(4) && bytes(4)
            && list([&] { return value(4); })  // instructions
            && list([&] { return constant(); })
            && list([&] { return function(); })
            && list([&] { return value(4); })  // line of each instruction
            && list([&] { return string() && value(4) && value(4); })  // locals and their ranges
            && list([&] { return string(); });  // upvalue names
    }

    const std::string &chunk_;
    std::vector<ChunkField> &fields_;
    size_t pos_ = 0;
};

} // namespace

int load(lua_State *L, const std::string &source, const std::string &chunk_name, int first_line)
{
    Source reader{&source, false};
    return lua_load(L, read_source, &reader, chunk_name.c_str(), first_line);
}

// The name filter must be set before loading, because it acts while the source is compiled. The
// error text and the chunk are copied into the result before lua_close frees the state that owns
// the message and the prototype.
Compiled compile(const std::string &source, const std::string &chunk_name, const CompileOptions &options)
{
    Compiled result;
    lua_State *L = luaL_newstate();
    if (options.filter)
        lua_setnamefilter(L, options.filter);
    result.status = load(L, source, chunk_name, options.first_line);
    if (result.status != 0) {
        result.error = lua_tostring(L, -1);
    } else {
        // A successful load leaves the main function on top of the stack as a Lua closure, whose
        // prototype is what the writer needs.
        const Proto *f = clvalue(L->top - 1)->l.p;
        result.status = luaU_dump(L, f, write_chunk, &result.chunk, options.strip, options.swap);
    }
    lua_close(L);
    return result;
}

bool chunk_fields(const std::string &chunk, std::vector<ChunkField> &fields)
{
    fields.clear();
    return ChunkWalker(chunk, fields).walk();
}

// A file that cannot be opened reads as an empty string, so callers that need content have to
// check for that.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int production_filter(const char *name)
{
    return std::strcmp(name, "PRODUCTION") == 0;
}

} // namespace vko_luatest
