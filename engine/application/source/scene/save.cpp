#include "scene/save.h"

#include "veskox/files/archive.h"
#include "veskox/files/savedgamedatastore.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/var.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/scriptserializer.h"

#include "lauxlib.h"
#include "lua.h"

#include <exception>
#include <memory>

namespace vko {

namespace {

constexpr uint64_t TRAILER_SIZE = 8;

// The saved-games file system's open, the extended one: an options table
// stays with the save's store while the archive lives. A save the system
// cannot open comes back as no archive.
Archive open_save(const std::string &name, const char *mode, lua_State *L, int options, const std::string &text,
                  int number)
{
    ScriptVar options_value(L, options);
    Archive archive;
    try {
        archive = VirtualFileSystem::instance()->open_savegame(Save::SAVES_FOLDER + name, mode, 0,
                                                              options != 0 ? &options_value : nullptr, text, number);
    } catch (const DiskError &) {
        return Archive();
    }
    if (options != 0 && lua_istable(L, options))
        if (auto *store = dynamic_cast<SavedGameDataStore *>(archive.store()))
            store->set_script_table(std::make_shared<const ScriptRef>(L, options));
    return archive;
}

// The info offset of a file whose trailer holds; false, logged, for any other.
bool read_trailer(Archive &archive, const std::string &name, uint32_t &info_at)
{
    const uint64_t size = archive.size();
    uint32_t magic = 0;
    if (size >= TRAILER_SIZE) { // a shorter file holds no trailer: no seek before the start
        archive.set_position(size - TRAILER_SIZE, 0);
        archive.checked_read(&info_at, 4);
        archive.checked_read(&magic, 4);
        archive.set_position(0, 0);
    }
    if (magic == Save::MAGIC && static_cast<int32_t>(info_at) >= 0 && size >= info_at)
        return true;
    ERR << "[Save] File is corrupt " << name << std::endl;
    return false;
}

// The info value (nil when absent), its offset and the magic, at the end.
bool write_trailer(Archive &archive, ScriptSerializer &serializer, lua_State *L, int info)
{
    // The info goes last, after the block: reading it never needs the block read first.
    const uint64_t info_at = archive.size();
    archive.set_position(info_at, 0);
    ScriptStackGuard guard(L);
    if (info != 0)
        lua_pushvalue(L, info);
    else
        lua_pushnil(L);
    if (!serializer.write_value(archive, L, -1))
        return false;
    const uint32_t trailer[2] = {static_cast<uint32_t>(info_at), Save::MAGIC};
    archive.checked_write(trailer, sizeof trailer);
    return true;
}

// Puts a written save in place, or gives up a failed one: the old file stays.
bool finish(Archive &archive, bool written)
{
    auto *store = dynamic_cast<SavedGameDataStore *>(archive.store());
    try {
        if (store != nullptr && written)
            store->close();
        else if (store != nullptr)
            store->abandon();
        return archive.close() && written;
    } catch (const std::exception &error) {
        ERR << "[Save] Save error to " << archive.name() << ": " << error.what() << std::endl;
        return false;
    }
}

} // namespace

Save::Save() : _serializer(std::make_unique<ScriptSerializer>())
{
    publish_instance();
}

Save::~Save() = default;

void Save::set_units(Units *units)
{
    _units = units;
    if (units != nullptr)
        units->register_references(*_serializer);
}

bool Save::save(const std::string &name, lua_State *L, int info, int options, const std::string &text, int number,
                bool with_block)
{
    Archive archive = open_save(name, "w", L, options, text, number);
    if (!Archive::valid(archive)) {
        ERR << "[Save] Save error to " << name << std::endl;
        return false;
    }
    const bool block_saved = !with_block || save_game(archive);
    bool trailer_written = false;
    try {
        trailer_written = write_trailer(archive, *_serializer, L, info);
    } catch (const std::exception &) { // a value that cannot be written is told below, with the others
    }
    if (!trailer_written && with_block)
        ERR << "[Save] Serialisation error when writing data in function Save::save\n" << std::flush;
    else if (!trailer_written)
        ERR << "[Save] Serialisation error when writing data in function Save::save_info" << std::flush;
    return finish(archive, block_saved && trailer_written);
}

bool Save::load(const std::string &name, lua_State *L, int options)
{
    if (!exists(name)) {
        ERR << "[Save] Could not find " << name << std::endl;
        return false;
    }
    Archive archive = open_save(name, "r", L, options, "", 0);
    if (!Archive::valid(archive)) {
        ERR << "[Save] Load error from " << name << std::endl;
        return false;
    }
    // Saves come from the disk, whose stores are never asynchronous: there
    // is nothing to wait for.
    if (!is_valid_saved_game(archive, name))
        return false;
    _pending_load = name; // run early in the next frame, outside any script
    return true;
}

void Save::load_info(const std::string &name, lua_State *L, int options)
{
    Archive archive = open_save(name, "r", L, options, "", 0);
    if (!Archive::valid(archive)) {
        ERR << "[Save] Load info error from " << name << std::endl;
        lua_pushnil(L);
        return;
    }
    uint32_t info_at = 0;
    if (!read_trailer(archive, name, info_at)) {
        lua_pushnil(L);
        return;
    }
    const int top = lua_gettop(L);
    try {
        archive.set_position(info_at, 0);
        _serializer->read_value(archive, L);
    } catch (const std::exception &) {
        lua_settop(L, top);
        ERR << "[Save] Serialisation error when reading data in function Save::load_info\n" << std::flush;
        lua_pushnil(L);
    }
}

bool Save::exists(const std::string &name) const
{
    return VirtualFileSystem::instance()->exists(SAVES_FOLDER + name);
}

bool Save::save_game(Archive &archive)
{
    VKO_ASSERT(_units != nullptr, "[Save] Saving before the World's units were set");
    if (!_units->save_block(archive, *_serializer))
        return false;
    INF << "[Save] '" << archive.name() << "' saved." << std::endl;
    return true;
}

bool Save::load_game(Archive &archive)
{
    VKO_ASSERT(_units != nullptr, "[Save] Loading before the World's units were set");
    _units->load_block(archive, *_serializer);
    INF << "[Save] '" << archive.name() << "' loaded." << std::endl;
    return true;
}

void Save::run_pending_load()
{
    const std::string name = _pending_load;
    try {
        if (!exists(name)) {
            ERR << "[Save] Could not find " << name << std::endl;
        } else if (Archive archive = open_save(name, "r", nullptr, 0, "", 0); Archive::valid(archive)) {
            load_game(archive);
        } else {
            ERR << "[Save] Load error from " << name << std::endl;
        }
    } catch (const std::exception &error) {
        ERR << "[Save] Could not load " << name << ": " << error.what() << std::endl;
    }
    _pending_load.clear();
}

bool is_valid_saved_game(Archive &archive, const std::string &name)
{
    uint32_t info_at = 0;
    return read_trailer(archive, name, info_at);
}

namespace {

// Optional arguments from index 3 on: a present one is its index, 0 when absent.
int present(lua_State *L, int index)
{
    return lua_gettop(L) >= index ? index : 0;
}

int table_at(lua_State *L, int index)
{
    return lua_istable(L, index) ? index : 0;
}

template <bool WITH_BLOCK> int save(lua_State *L, Save &self)
{
    const std::string name = luaL_checkstring(L, 2);
    const std::string text = lua_isstring(L, 6) ? lua_tostring(L, 6) : "";
    const int number = static_cast<int>(lua_tointeger(L, 7));
    lua_pushboolean(L, self.save(name, L, present(L, 3), table_at(L, 4), text, number, WITH_BLOCK));
    return 1;
}

int load(lua_State *L, Save &self)
{
    const std::string name = luaL_checkstring(L, 2);
    lua_pushboolean(L, self.load(name, L, table_at(L, 3)));
    return 1;
}

int load_info(lua_State *L, Save &self)
{
    const std::string name = luaL_checkstring(L, 2);
    self.load_info(name, L, table_at(L, 3));
    return 1;
}

template <bool ANSWER> int constant(lua_State *L, Save &)
{
    lua_pushboolean(L, ANSWER);
    return 1;
}

} // namespace

void ScriptBinding<Save>::methods(ScriptMethods<Save> &m)
{
    // save(name[, info[, options[, unused[, text[, number]]]]]) -> bool
    m.custom<&save<true>>("save");
    // save_info(name[, info[, options[, unused[, text[, number]]]]]) -> bool
    m.custom<&save<false>>("save_info");
    // load(name[, options]) -> bool: the game changes at the next frame
    m.custom<&load>("load");
    // load_info(name[, options]) -> info value or nil
    m.custom<&load_info>("load_info");
    // exists(name) -> bool
    m.method<&Save::exists>("exists");
    // can_save() -> true; is_saving(), is_loading() -> false, a pending load too
    m.custom<&constant<true>>("can_save");
    m.custom<&constant<false>>("is_saving");
    m.custom<&constant<false>>("is_loading");
}

} // namespace vko
