// Level files as scripts load them. Any bytes must read or fail with the
// archive's or the version check's error; a file that reads must write
// again and read back as the same layers, entries and data, and every
// value inside it must read or fail with the serializer's or the archive's
// error, leaving the script stack as it was.

#include "scene/levelfile.h"

#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/xml/scriptserializer.h"
#include "veskox/xml/xmlreferencetable.h"

#include "lua.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

lua_State *state()
{
    static vko::LuaInterpreter *made = [] {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        // The first objects made on the main thread record their classes.
        vko::ScriptVector3 vector;
        vko::ScriptGQuat rotation;
        return new vko::LuaInterpreter(vko::MAIN_THREAD, true, true, false,
                                       vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    }();
    return made->state();
}

bool read_level(vko::Archive in, vko::LevelContents &contents, vko::XmlReferenceTable &strings)
{
    try {
        vko::level_file::read(in, contents, strings);
        return true;
    } catch (const vko::ErrorWithCStack &) {
    } catch (const std::range_error &) {
    }
    return false;
}

// Units travel as editor ids: without a World they read as nil.
void read_values(const vko::LevelContents &contents, vko::XmlReferenceTable &strings, lua_State *L)
{
    vko::ScriptSerializer serializer;
    serializer.set_string_table(&strings);
    const auto read = [&](const std::string &bytes) {
        const int top = lua_gettop(L);
        vko::Archive in("value", new vko::ConstMemoryDataStore(bytes.data(), uint32_t(bytes.size()), false), 0,
                        bytes.size(), false);
        try {
            serializer.read_value(in, L);
        } catch (const vko::ErrorWithCStack &) {
        } catch (const std::range_error &) {
        }
        if (lua_gettop(L) > top + 1)
            std::abort();
        lua_settop(L, top);
    };
    for (const vko::LevelLayer &layer : contents.layers)
        for (const vko::LevelEntry &entry : layer.entries)
            read(entry.data);
    for (const auto &[key, bytes] : contents.data)
        read(bytes);
}

bool same(const vko::LevelContents &a, const vko::LevelContents &b)
{
    if (a.layers.size() != b.layers.size() || a.data != b.data)
        return false;
    for (size_t i = 0; i < a.layers.size(); ++i) {
        const auto &x = a.layers[i].entries, &y = b.layers[i].entries;
        if (!(a.layers[i].name == b.layers[i].name) || x.size() != y.size())
            return false;
        for (size_t j = 0; j < x.size(); ++j)
            if (!(x[j].type == y[j].type) || x[j].editor_id != y[j].editor_id || x[j].data != y[j].data ||
                std::memcmp(&x[j].position, &y[j].position, sizeof(float) * 3) != 0)
                return false;
    }
    return true;
}

void check_rewrite(const vko::LevelContents &contents, vko::XmlReferenceTable &strings)
{
    vko::Archive out("copy.lvl", new vko::MemoryDataStore(), 0, 0, true);
    vko::level_file::write(out, contents, strings);
    out.set_position(0, 0);
    vko::LevelContents copy;
    vko::XmlReferenceTable copy_strings(4);
    if (!read_level(out, copy, copy_strings) || !same(contents, copy))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int runs = 0;
    if (size > UINT32_MAX)
        return 0;
    lua_State *L = state();
    vko::Archive in("levels/test.lvl", new vko::ConstMemoryDataStore(data, static_cast<uint32_t>(size), false), 0,
                    size, false);
    vko::LevelContents contents;
    vko::XmlReferenceTable strings(4);
    if (read_level(in, contents, strings)) {
        read_values(contents, strings, L);
        check_rewrite(contents, strings);
    }
    lua_settop(L, 0);
    if (++runs % 256 == 0)
        lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
