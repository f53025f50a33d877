/*
 * Tells how high a water surface stands at a point and how it flows there, and hands such samples
 * to the manager's water tracker for the bodies and units the effect acts on. Everything goes
 * through sample, which asks the source's object when it can sample water and otherwise builds a
 * flat surface from the definition's values. The script commands level and raycast make the same
 * choice, so scripts and physics see one surface.
 */
#include "physics/body.h"
#include "scene/scenemodel.h"
#include "scene/watersampler.h"
#include "world/physiceffectactions.h"
#include "world/physiceffects.h"
#include "world/physiceffectvalues.h"
#include "world/physiceffectwater.h"
#include "world/unit.h"

#include "veskox/script/scriptvector3.h"

#include "lauxlib.h"
#include "lua.h"

namespace vko {
namespace PhysicsEffects {

namespace {

// Used when a script leaves out the third raycast argument or passes something that is not a
// number. Only a sampler's intersect reads it; the flat crossing has no use for it.
constexpr float DEFAULT_RAYCAST_X = 10.0f;

WaterSamplerInterface *sampler_of(const EffectTarget &target)
{
    // A target without an object gives null here as well, since dynamic_cast of a null pointer is
    // null, and so falls back to the flat surface.
    return dynamic_cast<WaterSamplerInterface *>(target.object.get());
}

// The Vector3 argument at index, else a script error naming the command.
Vector3 vector_argument(lua_State *L, int index, int last, const char *command)
{
    // The range is checked first, so a slot past the last argument is not read. luaL_error does
    // not return, so the conversion below runs only on a real Vector3.
    if (index > last || !script::is_vector3(L, index))
        luaL_error(L, "[PhysicEffects] The water command \"%s\" takes a Vector3 as argument %d", command,
                   index);
    return script::vector3_at(L, index);
}

// Where a flat surface at the level crosses the segment, if it does.
bool flat_crossing(float level, const Vector3 &from, const Vector3 &to, Vector3 &crossing)
{
    if (to.z == from.z)
        return false; // parallel to the surface
    // From z 10 to z -10 with the level at 5, t is -5 / -20 = 0.25, a quarter of the way down.
    // Both ends count as crossings.
    const float t = (level - from.z) / (to.z - from.z);
    if (t < 0.0f || t > 1.0f)
        return false;
    crossing = from + (to - from) * t;
    return true;
}

} // namespace

WaterActionInstance::WaterActionInstance(const WaterAction &played) : ActionInstance(played), _definition(played) {}

WaterActionInstance::Surface WaterActionInstance::sample(EffectManager &manager, const EffectTarget &source,
                                                         const Vector3 &p) const
{
    if (WaterSamplerInterface *sampler = sampler_of(source)) {
        WaterSample waves;
        sampler->sample(waves, p);
        return {waves.height, waves.velocity * 0.01f, waves.normal};
    }
    // Only z of the level value matters. The velocity takes the same 0.01 factor as a sampler's,
    // so both sources give flow on one scale.
    return {value(manager, _definition.level).z, value(manager, _definition.velocity) * 0.01f,
            value(manager, _definition.normal)};
}

bool WaterActionInstance::apply_to_body(EffectManager &manager, Body &body, const EffectTarget &source,
                                        ScriptRef callback)
{
    const Surface s = sample(manager, source, body.world_position());
    if (!finite(s.level, s.flow, s.normal))
        return false;
    manager.water_tracker().record_body_sample(body, s.level, s.flow, s.normal, _definition, std::move(callback));
    return true;
}

bool WaterActionInstance::apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &source,
                                        ScriptRef callback)
{
    if (unit.mover() == nullptr) {
        bool applied = true;
        // The call stands left of &&, so a body whose sample is not finite does not keep the later
        // ones from being recorded. A model without bodies answers true.
        for (const std::unique_ptr<Body> &body : unit.scene_model()->bodies())
            applied = apply_to_body(manager, *body, source, callback) && applied;
        return applied;
    }
    const Surface s = sample(manager, source, unit.local_position());
    if (!finite(s.level, s.flow, s.normal))
        return false;
    manager.water_tracker().record_unit_sample(unit, s.level, s.flow, s.normal, _definition, std::move(callback));
    return true;
}

bool WaterActionInstance::accepts_point(EffectManager &manager, const EffectTarget &target, const Vector3 &point)
{
    // Strictly below the surface: a point exactly at the level is refused.
    return sample(manager, target, point).level > point.z;
}

bool WaterActionInstance::handles_command(idstring name) const
{
    static const idstring level("level"), raycast("raycast");
    return name == level || name == raycast;
}

int WaterActionInstance::run_command(EffectManager &manager, const EffectTarget &target, idstring name,
                                     lua_State *L, int first, int last)
{
    // Any other name is taken for raycast, so a command added to handles_command needs its own
    // branch here.
    if (name == idstring("level")) {
        // "level"(position) -> number
        const Vector3 at = vector_argument(L, first, last, "level");
        lua_pushnumber(L, sample(manager, target, at).level);
        return 1;
    }
    // "raycast"(from, to[, x]) -> Vector3, or nothing when the segment meets no surface
    const Vector3 from = vector_argument(L, first, last, "raycast");
    const Vector3 to = vector_argument(L, first + 1, last, "raycast");
    const float x = first + 2 <= last && lua_isnumber(L, first + 2) ? float(lua_tonumber(L, first + 2))
                                                                    : DEFAULT_RAYCAST_X;
    Vector3 crossing;
    const bool crossed = sampler_of(target) != nullptr
                             ? sampler_of(target)->intersect(from, to, x, crossing)
                             : flat_crossing(value(manager, _definition.level).z, from, to, crossing);
    return crossed ? script::return_vector3(L, crossing) : 0;
}

std::unique_ptr<ActionInstance> WaterAction::make_instance() const
{
    return std::make_unique<WaterActionInstance>(*this);
}

} // namespace PhysicsEffects
} // namespace vko
