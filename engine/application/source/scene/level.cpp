/*
 * Keeps a level as named layers of unit entries plus keyed data, and moves it between scripts,
 * level files and the running world. Script values become bytes when they are added and Lua values
 * again only when asked for; the bytes depend on the level's own string table. Units inside such
 * values are stored as editor ids. Adding a unit needs a layer chosen first. Listing just reports
 * the entries, while creating spawns them and pairs each unit with its data.
 */
#include "scene/level.h"

#include "scene/levelfile.h"
#include "scene/levelworld.h"
#include "scene/massunitmanager.h"
#include "scene/massunitworld.h"

#include "veskox/files/archive.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/datastore.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/xml/scriptserializer.h"
#include "veskox/xml/xmlreferencetable.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <stdexcept>

namespace vko {

namespace {

constexpr const char LEVEL_SOURCE[] = "engine/application/source/level";
// The lines and texts of the checks scripts meet: handlers match on them.
constexpr int NO_LAYER_LINE = 37;
constexpr const char NO_LAYER[] = "_current_layer < _layers.size()";
constexpr int NO_EDITOR_ID_LINE = 15;
constexpr const char NO_EDITOR_ID[] = "unit->editor_id() != -1";
constexpr uint32_t UNIT_TYPE_ID = 0x1B630B6F;  // the script class Unit

// Looks the instance up on each call and throws when there is none, so callers get a reference
// they need not test. units() does the same.
MassUnitWorld &world()
{
    MassUnitWorld *world = MassUnitWorld::instance();
    if (world == nullptr)
        throw ArgumentError("[Level] There is no World");
    return *world;
}

LevelWorld &units()
{
    LevelWorld *units = LevelWorld::instance();
    if (units == nullptr)
        throw ArgumentError("[Level] There is no World");
    return *units;
}

// Units inside a level's values travel as their editor ids.
void write_unit(ScriptSerializer &, Archive &out, lua_State *L, int index)
{
    Unit *unit = world().unit_argument(L, index);
    // A null unit counts as one without an editor id: both give -1 and end in the assertion, so -1
    // is not written as a reference.
    const int32_t id = unit != nullptr ? units().placement(*unit).editor_id : -1;
    if (id == -1)
        raise_assertion(LEVEL_SOURCE, NO_EDITOR_ID_LINE, NO_EDITOR_ID, "");
    out.checked_write(&id, 4);
}

ScriptVar read_unit(ScriptSerializer &, Archive &in, lua_State *L)
{
    int32_t id = 0;
    in.checked_read(&id, 4);
    world().push_unit(L, units().find_by_editor_id(id));
    // The unit just pushed is on top of the stack, so the current top is its absolute index.
    return ScriptVar(L, lua_gettop(L));
}

} // namespace

struct Level::State {
    State()
    {
        serializer.set_string_table(&strings);  // for the level's whole life
        serializer.object_writers()[UNIT_TYPE_ID] = &write_unit;
        serializer.object_readers()[UNIT_TYPE_ID] = &read_unit;
    }

    // The value at the index as the serializer writes it; nil when it
    // cannot be written (the serializer logs why).
    std::string serialised(lua_State *L, int index)
    {
        Archive out("level", new MemoryDataStore(), 0, 0, true);
        if (!serializer.write_value(out, L, index)) {
            // The nil is pushed only to be written, and the guard restores the stack so that the
            // caller's indices stay valid.
            ScriptStackGuard guard(L);
            lua_pushnil(L);
            serializer.write_value(out, L, -1);
        }
        std::string bytes(out.size(), '\0');
        // Writing leaves the position at the end, so it goes back to the start before the bytes
        // are copied out.
        out.set_position(0, 0);
        out.checked_read(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return bytes;
    }

    // Pushes the value the bytes hold; nil for none.
    void push_value(lua_State *L, const std::string &bytes)
    {
        if (bytes.empty()) {
            lua_pushnil(L);
            return;
        }
        Archive in("level", new ConstMemoryDataStore(bytes.data(), static_cast<uint32_t>(bytes.size()), false), 0,
                   bytes.size(), false);
        serializer.read_value(in, L);
    }

    // Null names select every layer; an empty list selects none.
    template <class Visit> void each_entry(const std::vector<idstring> *names, Visit &&visit);
    template <class Make> void push_list(lua_State *L, const std::vector<idstring> *names, Make &&made);

    // Stays -1 until set_layer is called. Loading a file does not choose a layer, even when the
    // file has some.
    int32_t current_layer = -1;
    LevelContents contents;
    // Declared before the serializer, which holds its address, so that the serializer is destroyed
    // first.
    XmlReferenceTable strings{4};
    ScriptSerializer serializer;
};

Level::Level() : _state(std::make_unique<State>()) {}

Level::~Level() = default;

void Level::on_last_reference()
{
    // A level held by C++ code, such as the result of load, stays with its owner when the last
    // script reference goes; only a script-owned one deletes itself.
    if (_script_owned)
        delete this;
}

std::unique_ptr<Level> Level::load(const std::string &path)
{
    INF << "[Level] script loading file: " << path << std::endl;
    debug_output("[Level] script loading file: %s\n", path.c_str());
    auto level = std::make_unique<Level>();
    level->_path = path;
    Archive archive;
    VirtualFileSystem::open(archive, path, "r", std::string(), 0);
    // Contents and strings are read together, because the entries' data stays in serialised form
    // and is decoded later with this table.
    level_file::read(archive, level->_state->contents, level->_state->strings);
    archive.close();
    return level;
}

void Level::save(const std::string &path)
{
    VirtualFileSystem &files = *VirtualFileSystem::instance();
    // The table is written along with the contents, since the stored bytes cannot be read back
    // without it.
    const bool saved = write_compiled_file(files, path, "[Level]", [this](Archive &out) {
        level_file::write(out, _state->contents, _state->strings);
    });
    if (!saved)
        throw ArgumentError("[Level] Cannot save " + path);
}

void Level::set_layer(idstring name)
{
    std::vector<LevelLayer> &layers = _state->contents.layers;
    const auto found = std::find_if(layers.begin(), layers.end(), [&](const LevelLayer &l) { return l.name == name; });
    // If the name is new, the index equals the old size, which is where push_back puts the layer:
    // with two layers, a third name gives index 2. A known name selects its existing layer, and
    // later units are appended there.
    const size_t index = static_cast<size_t>(found - layers.begin());
    if (index == layers.size())
        layers.push_back(LevelLayer{name, {}});
    _state->current_layer = static_cast<int32_t>(index);
}

void Level::add_unit(Unit *unit, lua_State *L, int data)
{
    std::vector<LevelLayer> &layers = _state->contents.layers;
    const uint32_t current = static_cast<uint32_t>(_state->current_layer);  // -1 fails as unsigned
    if (current >= layers.size())
        raise_assertion(LEVEL_SOURCE, NO_LAYER_LINE, NO_LAYER, "must set_layer before add_unit");
    if (unit == nullptr)
        throw ArgumentError("[Level] add_unit needs a unit");
    // Serialised before the layer is touched, so an exception here leaves the entries as they
    // were.
    std::string bytes = _state->serialised(L, data);
    const LevelWorld::Placement placed = units().placement(*unit);
    // Type, editor id, position and rotation are copied at this moment; moving the unit later does
    // not change the entry.
    layers[current].entries.push_back(
        LevelEntry{placed.type, placed.editor_id, placed.position, placed.rotation, std::move(bytes)});
}

void Level::add_data(idstring key, lua_State *L, int value)
{
    // A second value under the same key replaces the first.
    _state->contents.data[key] = _state->serialised(L, value);
}

void Level::push_data(idstring key, lua_State *L)
{
    // An unknown key yields an empty string, which push_value turns into nil.
    _state->push_value(L, _state->contents.data[key]);
}

std::vector<idstring> Level::layers() const
{
    std::vector<idstring> names;
    for (const LevelLayer &layer : _state->contents.layers)
        names.push_back(layer.name);
    return names;
}

// Calls visit(entry) for each entry of the selected layers, in order.
template <class Visit> void Level::State::each_entry(const std::vector<idstring> *names, Visit &&visit)
{
    // The order is that of the level's layers, not of the names. Selecting "b" and then "a" still
    // visits "a" first if it comes first in the level, and naming a layer twice does not visit it
    // twice.
    for (const LevelLayer &layer : contents.layers)
        if (names == nullptr || std::find(names->begin(), names->end(), layer.name) != names->end())
            for (const LevelEntry &entry : layer.entries)
                visit(entry);
}

// Pushes a new table and appends to it the tables made(entry) pushes.
template <class Make> void Level::State::push_list(lua_State *L, const std::vector<idstring> *names, Make &&made)
{
    luaL_checkstack(L, 4, "level entries");
    lua_newtable(L);
    // An absolute index, because made pushes its own values above the result table.
    const int result = lua_gettop(L);
    int n = 0;
    each_entry(names, [&](const LevelEntry &entry) {
        // When made returns true, it must leave just its table on top, which rawseti pops; when it
        // returns false, it must leave nothing. The counter advances only on true, so if the
        // second of three entries is skipped, the list has slots 1 and 2 with no gap.
        if (made(entry))
            lua_rawseti(L, result, ++n);
    });
}

void Level::push_unit_data(lua_State *L, const std::vector<idstring> *names)
{
    _state->push_list(L, names, [&](const LevelEntry &entry) {
        lua_createtable(L, 5, 0);
        lua_pushstring(L, entry.type.c_str());
        // Each rawseti pops the value, which brings the row back to the top, so -2 is the row
        // again after the next push.
        lua_rawseti(L, -2, 1);
        ScriptVector3(entry.position).push(L);
        lua_rawseti(L, -2, 2);
        ScriptGQuat(entry.rotation).push(L);
        lua_rawseti(L, -2, 3);
        lua_pushnumber(L, static_cast<lua_Number>(entry.editor_id));
        lua_rawseti(L, -2, 4);
        _state->push_value(L, entry.data);
        lua_rawseti(L, -2, 5);
        return true;
    });
}

namespace {

Unit *spawn(idstring type, const Vector3 &position, const GQuat &rotation)
{
    MassUnitManagerInterface *masses = MassUnitManagerInterface::instance();
    // The mass unit manager takes the types it can spawn; without a manager, or for other types,
    // the world spawns the unit.
    if (masses != nullptr && masses->can_spawn_unit(type))
        return masses->spawn_unit(type, position, rotation);
    return world().spawn_unit(type, position, rotation);
}

} // namespace

void Level::create(lua_State *L, const std::vector<idstring> *names)
{
    // A separate pass first, so that every selected type has been preloaded before the first unit
    // is spawned.
    _state->each_entry(names, [](const LevelEntry &entry) { world().preload_unit(entry.type); });
    _state->push_list(L, names, [&](const LevelEntry &entry) {
        // Types not made here are left out of the result, so positions in this list need not match
        // those in push_unit_data's list.
        if (!units().made_here(entry.type))
            return false;
        Unit *unit = spawn(entry.type, entry.position, entry.rotation);
        if (unit == nullptr)  // the spawn logged why; no entry for it
            return false;
        // Set before the data is read, because units inside the data are looked up by editor id.
        // This lets an entry's data refer to its own unit.
        units().set_editor_id(*unit, entry.editor_id);
        lua_createtable(L, 2, 0);
        world().push_unit(L, unit);
        lua_rawseti(L, -2, 1);
        _state->push_value(L, entry.data);
        lua_rawseti(L, -2, 2);
        return true;
    });
}

namespace {

int push_new_level(lua_State *L, std::unique_ptr<Level> level)
{
    // Set before the first handle exists, so that on_last_reference will delete the level once the
    // handles are gone.
    level->set_script_owned();
    level->push(L);
    // Released only after the push, so that if push throws, the unique_ptr still deletes the
    // level.
    level.release();  // its handles own it now
    return 1;
}

// The first argument of a function called on the class: after the class
// table when called with a colon.
int first_argument(lua_State *L) { return lua_istable(L, 1) ? 2 : 1; }

// Layer selection: no arguments select every layer (null); a table selects
// nothing, a string its layer, any other value the empty name.
std::unique_ptr<std::vector<idstring>> selection(lua_State *L, bool read_culling_flag)
{
    // Slot 1 is the level itself, so the selection starts at slot 2.
    const int top = lua_gettop(L);
    if (top < 2)
        return nullptr;
    auto names = std::make_unique<std::vector<idstring>>();
    for (int i = 2; i <= top; ++i) {
        if (lua_istable(L, i)) {
            if (read_culling_flag) {  // read and, as ever, unused
                lua_getfield(L, i, "disable_culling");
                static_cast<void>(lua_toboolean(L, -1));
                lua_pop(L, 1);
            }
        } else {
            // The type is tested exactly, because Lua would also convert a number to a string: 5
            // gives the empty name, not "5".
            names->push_back(lua_type(L, i) == LUA_TSTRING ? idstring(lua_tostring(L, i)) : idstring());
        }
    }
    return names;
}

// Level.new() -> Level
int script_new(lua_State *L) { return push_new_level(L, std::make_unique<Level>()); }

// Level.load(path) -> Level
int script_load(lua_State *L)
{
    // Level.load(path) has the path in slot 1, Level:load(path) in slot 2.
    const std::string path = script::Arg<std::string>::read(L, first_argument(L));
    return script::as_script_error([&] { return push_new_level(L, Level::load(path)); });
}

int script_destroy(lua_State *, Level &level)
{
    // The path is logged first, since it goes with the level. The level is deleted at once,
    // without waiting for its last handle.
    INF << "[Level] script unloading file: " << level.path() << std::endl;
    debug_output("[Level] script unloading file: %s\n", level.path().c_str());
    delete &level;
    return 0;
}

int script_save(lua_State *L, Level &level)
{
    const std::string path = script::Arg<std::string>::read(L, 2);
    return script::as_script_error([&] {
        level.save(path);
        return 0;
    });
}

int script_add_unit(lua_State *L, Level &level)
{
    return script::as_script_error([&] {
        level.add_unit(world().unit_argument(L, 2), L, 3);
        return 0;
    });
}

int script_add_data(lua_State *L, Level &level)
{
    const idstring key = script::Arg<idstring>::read(L, 2);
    return script::as_script_error([&] {
        level.add_data(key, L, 3);
        return 0;
    });
}

int script_data(lua_State *L, Level &level)
{
    const idstring key = script::Arg<idstring>::read(L, 2);
    return script::as_script_error([&] {
        level.push_data(key, L);
        return 1;
    });
}

int script_layers(lua_State *L, Level &level)
{
    const std::vector<idstring> names = level.layers();
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        lua_pushstring(L, names[i].c_str());
        // Lua lists start at 1, so names[0] goes to slot 1.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int script_unit_data(lua_State *L, Level &level)
{
    const auto names = selection(L, false);
    // The world lookup and spawning can throw, as can other level calls, so such work runs inside
    // as_script_error here and in the neighbouring bindings.
    return script::as_script_error([&] {
        level.push_unit_data(L, names.get());
        return 1;
    });
}

int script_create(lua_State *L, Level &level)
{
    const auto names = selection(L, true);
    return script::as_script_error([&] {
        level.create(L, names.get());
        return 1;
    });
}

} // namespace

void ScriptBinding<Level>::methods(ScriptMethods<Level> &m)
{
    // These two make a level, so they are plain functions that read the Lua stack themselves; the
    // custom ones below are handed the level they are called on.
    m.set("new", &script_new);                             // Level.new() -> Level
    m.set("load", &script_load);                           // Level.load(path) -> Level
    m.custom<&script_destroy>("destroy");                  // destroy()
    m.custom<&script_save>("save");                        // save(path)
    m.method<&Level::set_layer>("set_layer");              // set_layer(name)
    m.custom<&script_add_unit>("add_unit");                // add_unit(unit[, data])
    m.custom<&script_add_data>("add_data");                // add_data(key, value)
    m.custom<&script_data>("data");                        // data(key) -> value or nil
    m.custom<&script_layers>("layers");                    // layers() -> {name, ...}
    m.custom<&script_unit_data>("unit_data");              // unit_data([layer | table, ...]) -> {{type, position, rotation, editor_id, data}, ...}
    m.custom<&script_create>("create");                    // create([layer | table, ...]) -> {{unit, data}, ...}
}

} // namespace vko
