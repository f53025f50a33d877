#include "veskox/xml/scriptserializer.h"

#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/stringpool.h"
#include "veskox/xml/xmlreferencetable.h"

#include "lauxlib.h"
#include "lua.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vko {

namespace {

// The least a table pair takes: two tags of values without payload.
constexpr uint64_t MIN_PAIR_SIZE = 8;

void put_u32(Archive &out, uint32_t value) { out.checked_write(&value, 4); }

void put_u8(Archive &out, uint8_t value) { out.checked_write(&value, 1); }

uint32_t get_u32(Archive &in)
{
    uint32_t value = 0;
    in.checked_read(&value, 4);
    return value;
}

Archive memory_archive(const char *name) { return Archive(name, new MemoryDataStore(), 0, 0, true); }

// Everything a memory archive holds.
std::string contents(Archive &archive)
{
    std::string bytes(archive.size(), '\0');
    archive.set_position(0, 0);
    archive.checked_read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

uint64_t remaining(Archive &in)
{
    const uint64_t size = in.size();
    return size > in.position() ? size - in.position() : 0;
}

bool is_nan(lua_State *L, int index)
{
    if (lua_type(L, index) != LUA_TNUMBER)
        return false;
    const lua_Number n = lua_tonumber(L, index);
    return n != n;
}

std::string hex(uint32_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

const char TOO_DEEP[] = "Cannot serialize a value nested deeper than 200 levels.";

} // namespace

// One write from the outermost call on: everything goes to a memory archive
// first and reaches the caller's archive only when all of it was written,
// so a failure never leaves a count promising pairs that are missing.
struct ScriptSerializer::Writer {
    ScriptSerializer &serializer;
    bool failed = false;
    int depth = 0;

    template <class Body> static bool run(ScriptSerializer &s, Archive &archive, Body body)
    {
        if (s._writer != nullptr) {  // an object writer's own write joins the one in progress
            body(*s._writer, archive);
            return !s._writer->failed;
        }
        Writer writer{s};
        s._writer = &writer;
        struct Release {
            ScriptSerializer &s;
            ~Release() { s._writer = nullptr; }
        } release{s};
        Archive stage = memory_archive("serializer");
        body(writer, stage);
        if (writer.failed)
            return false;
        const std::string bytes = contents(stage);
        archive.checked_write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return true;
    }

    // Each answers whether the value was written.
    bool value(Archive &out, lua_State *L, int index)
    {
        switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            put_u32(out, NIL_TAG);
            return true;
        case LUA_TBOOLEAN:
            put_u32(out, BOOLEAN_TAG);
            put_u8(out, lua_toboolean(L, index) ? 1 : 0);
            return true;
        case LUA_TNUMBER: {
            put_u32(out, NUMBER_TAG);
            const float number = static_cast<float>(lua_tonumber(L, index));
            out.checked_write(&number, 4);
            return true;
        }
        case LUA_TSTRING:
            return string(out, L, index);
        case LUA_TTABLE:
            if (depth >= MAX_DEPTH)
                return refuse(out, TOO_DEEP, false);
            put_u32(out, TABLE_TAG);
            return table(out, L, index);
        case LUA_TUSERDATA:
            return userdata(out, L, index);
        case LUA_TFUNCTION:
            return refuse(out, "Cannot serialize function.", true);
        default:
            // Threads and light userdata: their string conversion is empty.
            return refuse(out, "Cannot serialize object:", true);
        }
    }

    bool string(Archive &out, lua_State *L, int index)
    {
        size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        // Up to the first zero byte: the inline form ends there, and both
        // forms must read back alike.
        if (const void *zero = std::memchr(text, 0, length))
            length = static_cast<size_t>(static_cast<const char *>(zero) - text);
        put_u32(out, STRING_TAG);
        if (serializer._string_table != nullptr) {
            serializer._string_table->write_reference(out, std::string(text, length));
        } else {
            out.checked_write(text, static_cast<uint32_t>(length));
            put_u8(out, 0);
        }
        return true;
    }

    // The count is written once the pairs are: one walk instead of two.
    bool table(Archive &out, lua_State *L, int table)
    {
        luaL_checkstack(L, 2, "writing a table");
        const uint64_t count_at = out.position();
        put_u32(out, 0);
        uint32_t count = 0;
        ++depth;
        lua_pushnil(L);
        while (lua_next(L, table) != 0) {
            const int value_slot = lua_gettop(L);
            const bool written = value(out, L, value_slot - 1) && value(out, L, value_slot);
            lua_pop(L, written ? 1 : 2);
            if (!written) {
                --depth;
                return false;
            }
            ++count;
        }
        --depth;
        const uint64_t end = out.position();
        out.set_position(count_at, 0);
        put_u32(out, count);
        out.set_position(end, 0);
        return true;
    }

    bool userdata(Archive &out, lua_State *L, int index)
    {
        if (script::is_handle(L, index))
            return object(out, L, index);
        std::unique_ptr<ScriptValueBase> value(script::read_value(L, index));
        if (value == nullptr)
            return refuse(out, "Cannot serialize object:", true);
        put_u32(out, VALUE_TAG);
        put_u32(out, value->type_id());
        value->write(out);
        return true;
    }

    bool object(Archive &out, lua_State *L, int index)
    {
        CanHaveWeakPointer *object = script::handle_object(L, index);
        if (object == nullptr) {  // gone: written as none, never asked for its class
            put_u32(out, NIL_TAG);
            return true;
        }
        const uint32_t type_id = object->type_id();
        auto found = serializer._object_writers.find(type_id);
        if (found == serializer._object_writers.end()) {
            put_u32(out, NIL_TAG);
            ERR << "Cannot serialize object of type " << static_cast<int32_t>(type_id) << std::endl;
            failed = true;
            return false;
        }
        if (depth >= MAX_DEPTH)  // a writer that writes objects again
            return refuse(out, TOO_DEEP, false);
        put_u32(out, OBJECT_TAG);
        put_u32(out, type_id);
        ++depth;
        found->second(serializer, out, L, index);
        --depth;
        return !failed;
    }

    // The value is written as nil and the whole write fails.
    bool refuse(Archive &out, const char *message, bool with_context)
    {
        put_u32(out, NIL_TAG);
        ERR << message << std::endl;
        if (with_context)
            ERR << "Context: " << std::endl;  // the script context text is always empty
        failed = true;
        return false;
    }
};

struct ScriptSerializer::Reader {
    // One level of tables or objects deeper while it lives; beyond the
    // deepest level a writer goes, the stream is refused.
    struct DepthScope {
        explicit DepthScope(ScriptSerializer &s) : depth(s._read_depth)
        {
            if (++depth > MAX_DEPTH) {
                --depth;
                throw SerializerError("[ScriptSerializer] Values nested deeper than 200 levels");
            }
        }
        ~DepthScope() { --depth; }
        DepthScope(const DepthScope &) = delete;
        DepthScope &operator=(const DepthScope &) = delete;
        int &depth;
    };

    // Pushes the value; on failure the stack is put back and the error goes on.
    template <class Body> static ScriptVar run(lua_State *L, Body body)
    {
        const int top = lua_gettop(L);
        try {
            body();
        } catch (const std::exception &) {
            lua_settop(L, top);
            throw;
        }
        return ScriptVar(L, lua_gettop(L));
    }

    static void value(ScriptSerializer &s, Archive &in, lua_State *L)
    {
        luaL_checkstack(L, 1, "reading a value");
        switch (get_u32(in)) {
        case BOOLEAN_TAG: {
            uint8_t flag = 0;
            in.checked_read(&flag, 1);
            lua_pushboolean(L, flag != 0);
            break;
        }
        case NUMBER_TAG: {
            float number = 0;
            in.checked_read(&number, 4);
            lua_pushnumber(L, number);
            break;
        }
        case STRING_TAG:
            string(s, in, L);
            break;
        case TABLE_TAG:
            table(s, in, L);
            break;
        case VALUE_TAG:
            script_value(in, L);
            break;
        case OBJECT_TAG:
            object(s, in, L);
            break;
        default:  // the nil tag and tags nobody writes
            lua_pushnil(L);
            break;
        }
    }

    static void string(ScriptSerializer &s, Archive &in, lua_State *L)
    {
        if (s._string_table != nullptr) {
            const std::string &text = s._string_table->read_reference(in);
            lua_pushlstring(L, text.data(), text.size());
            return;
        }
        std::string text;
        read_terminated(in, text);
        lua_pushlstring(L, text.data(), text.size());
    }

    static void table(ScriptSerializer &s, Archive &in, lua_State *L)
    {
        const DepthScope scope(s);
        const int32_t count = static_cast<int32_t>(get_u32(in));
        const uint64_t left = remaining(in);
        // A count the bytes left cannot hold is refused at once, with its
        // figures, instead of as a read past the end many pairs later.
        if (count > 0 && static_cast<uint64_t>(count) > left / MIN_PAIR_SIZE)
            throw SerializerError("[ScriptSerializer] A table of " + std::to_string(count) + " pairs in " +
                                  std::to_string(left) + " bytes");
        luaL_checkstack(L, 3, "reading a table");
        lua_newtable(L);
        const int table = lua_gettop(L);
        for (int32_t i = 0; i < count; ++i) {
            value(s, in, L);
            value(s, in, L);
            // A key read as nil or NaN cannot index a table: the pair is dropped.
            if (lua_isnil(L, -2) || is_nan(L, -2))
                lua_pop(L, 2);
            else
                lua_rawset(L, table);
        }
    }

    static void script_value(Archive &in, lua_State *L)
    {
        const uint32_t type_id = get_u32(in);
        std::unique_ptr<ScriptValueBase> value(script::create_value(type_id));
        // Without the class its form's length is unknown: nothing after it could be read.
        if (value == nullptr)
            throw SerializerError("[ScriptSerializer] Unknown value type id " + hex(type_id));
        value->read(in);
        value->push(L);
    }

    static void object(ScriptSerializer &s, Archive &in, lua_State *L)
    {
        const uint32_t type_id = get_u32(in);
        auto found = s._object_readers.find(type_id);
        if (found == s._object_readers.end()) {
            lua_pushnil(L);
            return;
        }
        const DepthScope scope(s);
        const int top = lua_gettop(L);
        found->second(s, in, L);
        VKO_ASSERT(lua_gettop(L) == top + 1, "the reader of objects of type " << hex(type_id) << " pushed "
                                                                                << lua_gettop(L) - top << " values");
    }
};

bool ScriptSerializer::write_value(Archive &archive, lua_State *L, int index)
{
    const int slot = ScriptVar(L, index).absolute().index;
    return Writer::run(*this, archive, [&](Writer &writer, Archive &out) { writer.value(out, L, slot); });
}

bool ScriptSerializer::write_table(Archive &archive, lua_State *L, int index)
{
    const int slot = ScriptVar(L, index).absolute().index;
    return Writer::run(*this, archive, [&](Writer &writer, Archive &out) { writer.table(out, L, slot); });
}

ScriptVar ScriptSerializer::read_value(Archive &archive, lua_State *L)
{
    return Reader::run(L, [&] { Reader::value(*this, archive, L); });
}

ScriptVar ScriptSerializer::read_table(Archive &archive, lua_State *L)
{
    return Reader::run(L, [&] { Reader::table(*this, archive, L); });
}

namespace {

// Pushes the values the bytes hold; false on bad input, the stack then as
// it was. The bytes must outlive the call.
bool read_all(lua_State *L, const char *bytes, size_t size)
{
    const int top = lua_gettop(L);
    try {
        ScriptSerializer serializer;
        Archive in("unpack", new ConstMemoryDataStore(bytes, static_cast<uint32_t>(size), false), 0, size, false);
        while (in.position() < size) {
            if (!lua_checkstack(L, 1))  // more values than a call may return
                break;
            serializer.read_value(in, L);
        }
        if (in.position() == size)
            return true;
    } catch (const OOMException &) {
        throw;
    } catch (const ErrorWithCStack &) {  // SerializerError and failed checks
    } catch (const std::range_error &) {  // the bytes ended inside a value
    }
    lua_settop(L, top);
    return false;
}

bool write_nil(ScriptSerializer &serializer, Archive &out, lua_State *L)
{
    luaL_checkstack(L, 1, "pack");
    lua_pushnil(L);
    const bool written = serializer.write_value(out, L, lua_gettop(L));
    lua_pop(L, 1);
    return written;
}

} // namespace

namespace script {

int pack(lua_State *L, int first)
{
    const int top = lua_gettop(L);
    std::string bytes;
    bool written = true;
    {
        ScriptSerializer serializer;
        Archive out = memory_archive("pack");
        for (int i = first; i <= top && written; ++i) {
            written = serializer.write_value(out, L, i);
            // A value of its own that cannot be written (a function, a
            // thread, an object without a writer) stands as nil and the
            // stream stays readable; inside a table it would leave the
            // table's count wrong, so there it stays a failure.
            if (!written && lua_type(L, i) != LUA_TTABLE)
                written = write_nil(serializer, out, L);
        }
        if (written)
            bytes = contents(out);
    }
    if (!written) {
        lua_pushliteral(L, "pack failed");
        lua_error(L);
    }
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
}

int unpack(lua_State *L, int index)
{
    size_t size = 0;
    const char *text = lua_tolstring(L, index, &size);
    const int top = lua_gettop(L);
    if (text == nullptr || size > UINT32_MAX || !read_all(L, text, size)) {
        lua_pushliteral(L, "unpack failed");
        lua_error(L);
    }
    return lua_gettop(L) - top;
}

} // namespace script

} // namespace vko
