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

    bool walk()
    {
        if (chunk_.size() < LUAC_HEADERSIZE)
            return false;
        pos_ = LUAC_HEADERSIZE;
        return function() && pos_ == chunk_.size();
    }

private:
    bool bytes(size_t n)
    {
        if (chunk_.size() - pos_ < n)
            return false;
        pos_ += n;
        return true;
    }

    bool value(size_t size, uint32_t *out = nullptr)
    {
        if (chunk_.size() - pos_ < size)
            return false;
        if (out) {
            *out = 0;
            std::memcpy(out, chunk_.data() + pos_, size);
        }
        fields_.push_back({pos_, size});
        pos_ += size;
        return true;
    }

    bool count(uint32_t &n)
    {
        // Counts bound the walk; a chunk cannot hold more items than bytes.
        return value(4, &n) && n <= chunk_.size();
    }

    bool string()
    {
        uint32_t length = 0;
        return value(4, &length) && bytes(length);
    }

    bool function()
    {
        uint32_t n = 0;
        if (!string() || !value(4) || !value(4) || !bytes(4))
            return false;
        if (!count(n))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!value(4))
                return false;
        if (!count(n))
            return false;
        for (uint32_t i = 0; i < n; ++i) {
            if (!bytes(1))
                return false;
            switch (chunk_[pos_ - 1]) {
            case LUA_TNIL:
                break;
            case LUA_TBOOLEAN:
                if (!bytes(1))
                    return false;
                break;
            case LUA_TNUMBER:
                if (!value(sizeof(lua_Number)))
                    return false;
                break;
            case LUA_TSTRING:
                if (!string())
                    return false;
                break;
            default:
                return false;
            }
        }
        if (!count(n))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!function())
                return false;
        if (!count(n))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!value(4))
                return false;
        if (!count(n))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!string() || !value(4) || !value(4))
                return false;
        if (!count(n))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!string())
                return false;
        return true;
    }

    const std::string &chunk_;
    std::vector<ChunkField> &fields_;
    size_t pos_ = 0;
};

} // namespace

Compiled compile(const std::string &source, const std::string &chunk_name, const CompileOptions &options)
{
    Compiled result;
    lua_State *L = luaL_newstate();
    if (options.filter)
        lua_setnamefilter(L, options.filter);
    Source reader{&source, false};
    result.status = lua_load(L, read_source, &reader, chunk_name.c_str(), options.first_line);
    if (result.status != 0) {
        result.error = lua_tostring(L, -1);
    } else {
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
