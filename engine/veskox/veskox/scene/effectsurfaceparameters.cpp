/*
 * Binds one shared handler to each name in a fixed table, so adding a script method here takes a
 * new table entry and no new function.
 */
#include "veskox/scene/effectsurfaceparameters.h"

namespace vko {

// The size must match the list: a larger one would leave null names at the end for the
// registration loop to pass on.
const char *const EffectSurfaceParameters::METHOD_NAMES[27] = {
    "variation",       "set_variation",       "spawnrate",          "set_spawnrate",
    "align_culling_object_to_world", "set_align_culling_object_to_world", "spawn_dist", "set_spawn_dist",
    "dist_size_x",     "set_dist_size_x",     "distance_clip",      "set_distance_clip",
    "far_distance_clip", "set_far_distance_clip", "near_distance_clip", "set_near_distance_clip",
    "set_effect",      "sound_surface",       "set_sound_surface",  "disable_culling",
    "set_disable_culling", "active",          "set_active",         "parent",
    "set_parent",      "fade_out",            "stop_fade",
};

namespace {

// The 0 is Lua's count of returned values; arguments stay unread.
int script_nothing(lua_State *, EffectSurfaceParameters &) { return 0; }

} // namespace

void ScriptBinding<EffectSurfaceParameters>::methods(ScriptMethods<EffectSurfaceParameters> &m)
{
    // every method(...) -> nothing
    for (const char *name : EffectSurfaceParameters::METHOD_NAMES)
        m.custom<&script_nothing>(name);
}

} // namespace vko
