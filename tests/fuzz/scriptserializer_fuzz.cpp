// Serialized script values as saved games and peers hand them over. Any
// bytes must read or fail with the serializer's or the archive's error,
// leaving the stack as it was; every value read must write again and read
// back equal.
//
// Input: one byte choosing the string table (low two bits: none, 2-, 3- or
// 4-byte references), the table in its own form when there is one, then
// values until the end. Objects of type 0x0BEC7000 read as the value after
// their id, through a reader that reads with the same serializer.

#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scriptcolor.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptpolar.h"
#include "veskox/xml/scriptserializer.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/xml/xmlreferencetable.h"
#include "tests/support/samevalues.h"

#include "lua.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

constexpr uint32_t OBJECT_TYPE = 0x0BEC7000;

vko::LuaInterpreter &interpreter()
{
    static vko::LuaInterpreter *made = [] {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        // The first values made on the main thread record their classes.
        vko::ScriptVector3 vector;
        vko::ScriptGQuat rotation;
        vko::ScriptPolar polar;
        vko::ScriptColor color;
        auto *created = new vko::LuaInterpreter(vko::MAIN_THREAD, true, true, false,
                                                vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
        vko::testing::define_same(*created);
        lua_settop(created->state(), 0);
        return created;
    }();
    return *made;
}

vko::Archive input_archive(const uint8_t *data, size_t size)
{
    return vko::Archive("input", new vko::ConstMemoryDataStore(data, static_cast<uint32_t>(size), false), 0, size,
                        false);
}

// Reads one value; false on a clean failure, which must leave the stack alone.
bool read_one(vko::ScriptSerializer &serializer, vko::Archive &in, lua_State *L)
{
    const int top = lua_gettop(L);
    try {
        serializer.read_value(in, L);
        return true;
    } catch (const vko::ErrorWithCStack &) {
    } catch (const std::range_error &) {
    }
    if (lua_gettop(L) != top)
        std::abort();
    return false;
}

// The value on top writes without a string table, reads back whole and
// equal; both copies are popped.
void check_round_trip(lua_State *L)
{
    vko::ScriptSerializer plain;
    vko::Archive out("copy", new vko::MemoryDataStore(), 0, 0, true);
    if (!plain.write_value(out, L, -1))
        std::abort();
    out.set_position(0, 0);
    plain.read_value(out, L);
    if (out.position() != out.size())
        std::abort();
    lua_getglobal(L, "same");
    lua_insert(L, -3);
    lua_call(L, 2, 1);
    if (!lua_toboolean(L, -1))
        std::abort();
    lua_pop(L, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int runs = 0;
    if (size == 0 || size > UINT32_MAX)
        return 0;
    lua_State *L = interpreter().state();
    vko::Archive in = input_archive(data + 1, size - 1);
    vko::ScriptSerializer serializer;
    std::unique_ptr<vko::XmlReferenceTable> table;
    if ((data[0] & 3) != 0) {
        table = std::make_unique<vko::XmlReferenceTable>((data[0] & 3) + 1);
        try {
            table->read(in);
        } catch (const std::range_error &) {
            return 0;
        }
        serializer.set_string_table(table.get());
    }
    serializer.object_readers()[OBJECT_TYPE] = [](vko::ScriptSerializer &s, vko::Archive &a, lua_State *state) {
        return s.read_value(a, state);
    };
    while (in.position() < in.size() && read_one(serializer, in, L))
        check_round_trip(L);
    lua_settop(L, 0);
    if (++runs % 256 == 0)
        lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
