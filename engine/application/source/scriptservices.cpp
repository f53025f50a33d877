// The script bindings of the service singletons. Most of their methods do
// their work in subsystems of their own; what is bound here is what those
// subsystems have so far.

#include "navigation/navpoint.h"
#include "physics/deflectionmanager.h"
#include "render/lightmapmanager.h"
#include "render/meshdumper.h"
#include "render/silhouettetexturizer.h"
#include "scene/save.h"
#include "utility/scriptopt.h"
#include "utility/scriptutility.h"

#include "veskox/xml/scriptserializer.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <string>
#include <vector>

namespace vko {

namespace {

// Takes any arguments, does nothing and returns nothing.
template <class C> int accept_anything(lua_State *, C &) { return 0; }

int script_split_string(lua_State *L, ScriptUtility &)
{
    const std::string text = script::Arg<std::string>::read(L, 2);
    const std::string separator = script::Arg<std::string>::read(L, 3);
    if (separator.empty())
        return luaL_error(L, "Utility:split_string: the separator is empty");
    std::vector<std::string> pieces;
    split_string(pieces, text, separator, false);
    lua_createtable(L, static_cast<int>(pieces.size()), 0);
    for (size_t i = 0; i < pieces.size(); ++i) {
        lua_pushlstring(L, pieces[i].data(), pieces[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int script_pack(lua_State *L, ScriptUtility &) { return script::pack(L, 2); }
int script_unpack(lua_State *L, ScriptUtility &) { return script::unpack(L, 2); }

int navpoint_vector(lua_State *L, ScriptOpt &) { return NavpointVector::push_new(L); }

} // namespace

void ScriptBinding<ScriptOpt>::methods(ScriptMethods<ScriptOpt> &m)
{
    m.custom<&navpoint_vector>("navpoint_vector"); // navpoint_vector() -> a new, empty NavpointVector
}
void ScriptBinding<SilhouetteTexturizer>::methods(ScriptMethods<SilhouetteTexturizer> &) {}
void ScriptBinding<MeshDumper>::methods(ScriptMethods<MeshDumper> &) {}
void ScriptBinding<LightmapManager>::methods(ScriptMethods<LightmapManager> &) {}

void ScriptBinding<ScriptUtility>::methods(ScriptMethods<ScriptUtility> &m)
{
    m.custom<&script_split_string>("split_string");  // split_string(text, separator) -> {piece, ...}
    m.custom<&script_pack>("pack");                  // pack(...) -> string
    m.custom<&script_unpack>("unpack");              // unpack(string) -> ...
}

void ScriptBinding<DeflectionManager>::methods(ScriptMethods<DeflectionManager> &m)
{
    m.custom<&accept_anything<DeflectionManager>>("add");             // add(...)
    m.custom<&accept_anything<DeflectionManager>>("remove");          // remove(...)
    m.custom<&accept_anything<DeflectionManager>>("set_g_distance");  // set_g_distance(...)
    m.custom<&accept_anything<DeflectionManager>>("set_max_g");       // set_max_g(...)
    m.custom<&accept_anything<DeflectionManager>>("set_position");    // set_position(...)
}

} // namespace vko
