#pragma once

// What the saved-game targets share: the interpreter and serializer a
// block is read with, and the read itself, which ends in the block or in a
// clean failure that leaves the script stack and the serializer as they were.

#include "network/savedgame.h"
#include "network/savedunits.h"

#include "veskox/files/archive.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/xml/scriptserializer.h"

#include "lua.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vko::fuzz {

inline vko::LuaInterpreter &interpreter()
{
    static vko::LuaInterpreter *made = [] {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        // The first objects made on the main thread record their classes.
        vko::ScriptVector3 vector;
        vko::ScriptGQuat rotation;
        vko::UnitReference reference(0);
        return new vko::LuaInterpreter(vko::MAIN_THREAD, true, true, false,
                                       vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    }();
    return *made;
}

inline vko::ScriptSerializer &serializer()
{
    static vko::ScriptSerializer *made = [] {
        auto *created = new vko::ScriptSerializer;
        vko::SavedUnits().register_references(*created);
        return created;
    }();
    return *made;
}

// The block read, or null after a clean failure.
inline std::unique_ptr<vko::SavedGame> read_block(vko::Archive in, lua_State *L)
{
    auto game = std::make_unique<vko::SavedGame>(L, serializer());
    const int top = lua_gettop(L);
    try {
        game->load(in);
        return game;
    } catch (const vko::ErrorWithCStack &) {
    } catch (const std::range_error &) {
    }
    if (lua_gettop(L) != top || serializer().string_table() != nullptr)
        std::abort();
    return nullptr;
}

} // namespace vko::fuzz
