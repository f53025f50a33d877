// The script bindings of the service singletons. Most of their methods do
// their work in subsystems of their own; what is bound here is what those
// subsystems have so far.

#include "network/http.h"
#include "network/scoreboardmanager.h"
#include "physics/clothmanagerquellan.h"
#include "physics/deflectionmanager.h"
#include "render/draw.h"
#include "render/meshdumper.h"
#include "render/silhouettetexturizer.h"
#include "utility/scriptopt.h"
#include "utility/scriptutility.h"
#include "world/wind.h"

#include "lua.h"

namespace vko {

namespace {

// Takes any arguments, does nothing and returns nothing.
template <class C> int accept_anything(lua_State *, C &) { return 0; }

} // namespace

Wind::Wind()
{
    _direction.angle = true;
    _tilt.angle = true;
}

void Wind::set_enabled(bool enabled)
{
    _enabled = enabled;
    if (enabled)
        return;
    _direction = Channel{};
    _direction.angle = true;
    _speed = Channel{};
    _tilt = Channel{};
    _tilt.angle = true;
    _wind = Vector3();
}

void ScriptBinding<ScriptOpt>::methods(ScriptMethods<ScriptOpt> &) {}
void ScriptBinding<SilhouetteTexturizer>::methods(ScriptMethods<SilhouetteTexturizer> &) {}
void ScriptBinding<MeshDumper>::methods(ScriptMethods<MeshDumper> &) {}
void ScriptBinding<ScriptUtility>::methods(ScriptMethods<ScriptUtility> &) {}
void ScriptBinding<ScoreBoardManager>::methods(ScriptMethods<ScoreBoardManager> &) {}
void ScriptBinding<Draw>::methods(ScriptMethods<Draw> &) {}
void ScriptBinding<ClothManagerQuellan>::methods(ScriptMethods<ClothManagerQuellan> &) {}

void ScriptBinding<Http>::methods(ScriptMethods<Http> &m)
{
    m.method<&Http::timeout>("timeout");          // timeout() -> seconds
    m.method<&Http::set_timeout>("set_timeout");  // set_timeout(seconds)
}

void ScriptBinding<Wind>::methods(ScriptMethods<Wind> &m)
{
    m.method<&Wind::enabled>("enabled");                        // enabled() -> boolean
    m.method<&Wind::set_enabled>("set_enabled");                // set_enabled(enabled)
    m.custom<&accept_anything<Wind>>("set_wind");               // set_wind(...)
    m.custom<&accept_anything<Wind>>("set_turbulence");         // set_turbulence(...)
    m.custom<&accept_anything<Wind>>("set_fluctuation");        // set_fluctuation(...)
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
