#pragma once

// A level: named layers of placed units and named pieces of script data,
// kept in a level file. Scripts make and read levels through the class
// "Level"; the first Level made on the main thread registers it. A level a
// script made or loaded belongs to its handles: it goes with the last of
// them, or at destroy.

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace vko {

class Level;
class Unit;
VKO_SCRIPT_CLASS(Level, "Level", NoScriptBase);

class Level : public ScriptReferenceBase, public ScriptReference<Level> {
public:
    static constexpr uint32_t TYPE_ID = 0xA0DB49BA;
    VKO_SCRIPT_OBJECT(Level, push_new_handle)

    Level();
    ~Level() override;
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == CanHaveWeakPointer::TYPE_ID; }

    // Logs the load, then reads the file; a file that cannot be opened or
    // read raises the archive's error and makes no level.
    static std::unique_ptr<Level> load(const std::string &path);
    // Through a temporary file renamed into place; a script error when the
    // file cannot be written.
    void save(const std::string &path);

    const std::string &path() const { return _path; }

    void set_layer(idstring name);
    // The value at the stack index (nil when none) goes with the unit; a
    // missing unit is refused once a layer is current.
    void add_unit(Unit *unit, lua_State *L, int data);
    void add_data(idstring key, lua_State *L, int value);
    // Pushes the value stored under the key, or nil; an absent key is
    // entered with no bytes, so a later save writes it.
    void push_data(idstring key, lua_State *L);
    std::vector<idstring> layers() const;
    // The entries of the layers named in `selected` (null: of every layer)
    // as scripts see them, pushed as a table.
    void push_unit_data(lua_State *L, const std::vector<idstring> *selected);
    // Makes the selected layers' units and pushes {unit, data} for each.
    void create(lua_State *L, const std::vector<idstring> *selected);

    // Handles of a level made for a script own it.
    void set_script_owned() { _script_owned = true; }
    void on_last_reference() override;

private:
    struct State;
    std::unique_ptr<State> _state;
    std::string _path;
    bool _script_owned = false;
};

} // namespace vko
