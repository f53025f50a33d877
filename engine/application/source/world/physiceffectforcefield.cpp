/*
 * Plays an effect action as a PhysX force field that stands at the target's pose and whose radius
 * changes over a fixed duration. The first update that finds fluids enabled and a physics scene
 * builds the field from the definition; later updates only resize its inclusion shape. The field
 * lives in the physics scene, so the instance holds a handle and releases the field when
 * destroyed.
 */
#include "world/physiceffectforcefield.h"

#include "physics/physicsscene.h"
#include "physics/pose.h"
#include "settings/context.h"
#include "world/physiceffectmanager.h"
#include "world/physiceffects.h"
#include "world/world.h"

#include "platform/physx/scene.h"
#include "veskox/utility/error.h"
#include "veskox/xml/expression.h"

namespace vko {
namespace PhysicsEffects {

namespace {

// Where the messages of the two checks say they come from.
const char *const SOURCE = "physics/physiceffects";

// Null when the manager has no world or the world has no physics scene; create() then waits.
px::Scene *physics_scene_of(EffectManager &manager)
{
    World *world = manager.world();
    PhysicsScene *physics = world != nullptr ? world->physics_scene() : nullptr;
    return physics != nullptr ? &physics->scene() : nullptr;
}

// Our kernel from the definition's values; see px::ForceFieldKernel.
px::ForceFieldKernel kernel_of(const ForceFieldAction &definition)
{
    return {definition.force, definition.target_velocity, definition.noise};
}

// The file may give a negative or absurd length; such a field is empty
// rather than a descriptor the layer refuses.
float extent(float metres) { return metres > 0.0f ? metres : 0.0f; }

px::ForceFieldShapeDesc inclusion_of(const ForceFieldAction &definition, EffectManager &manager)
{
    px::ForceFieldShapeDesc shape;
    shape.radius = extent(definition.start_radius);
    if (definition.type == ForceFieldAction::CAPSULE) {
        shape.type = px::FF_SHAPE_CAPSULE;
        // The length is an expression in centimetres, so 250 gives a height of 2.5 metres. The
        // radius is used unscaled.
        shape.height = extent(manager.evaluator().evaluate_float(definition.length) * 0.01f);
    }
    return shape;
}

} // namespace

ForceFieldActionInstance::ForceFieldActionInstance(ForceFieldAction &played, const EffectTarget &on, ScriptRef function)
    : AppliedActionInstance(played, on, std::move(function)), _definition(played)
{
}

ForceFieldActionInstance::~ForceFieldActionInstance()
{
    // The handle gives null when no field was made or it no longer exists, and then there is
    // nothing to release.
    if (px::ForceField *field = force_field.get())
        field->scene().release_force_field(*field);
    force_field = {};
}

void ForceFieldActionInstance::update(EffectManager &manager)
{
    // The time goes in first, since the capsule's length expression is evaluated during create()
    // and may read it.
    AppliedActionInstance::update(manager);
    if (!_created) // made at its first update, where the target's pose is known
        create(manager);
    else if (force_field)
        set_radius();
}

void ForceFieldActionInstance::create(EffectManager &manager)
{
    px::Scene *scene = physics_scene_of(manager);
    // _created stays false here, which is what makes the next update try again. The start time is
    // not moved, so a field made late has less of its duration left.
    if (!Context::current_settings().physx_fluids || scene == nullptr) // asked again next frame
        return;
    const px::ForceFieldKernel kernel = kernel_of(_definition);
    // Works on a copy, so the pose, kernel and shape added for this instance do not end up in the
    // shared definition.
    px::ForceFieldDesc desc = _definition.desc;
    desc.pose = to_nx_pose(target.pose());
    // The descriptor only points at the kernel, so the local must stay alive until
    // create_force_field has returned.
    desc.kernel = &kernel;
    desc.include_shapes.push_back(inclusion_of(_definition, manager));
    if (!desc.is_valid())
        raise_assertion(SOURCE, __LINE__, "desc.isValid()", "Invalid forcefield description");
    px::ForceField *made = scene->create_force_field(desc);
    force_field = made->handle();
    inclusion_shape = made->include_shape(0);
    _created = true;
}

void ForceFieldActionInstance::set_radius()
{
    const bool sphere = _definition.type == ForceFieldAction::EXPLOSION;
    const px::ForceFieldShapeType wanted = sphere ? px::FF_SHAPE_SPHERE : px::FF_SHAPE_CAPSULE;
    if (inclusion_shape == nullptr || inclusion_shape->type() != wanted)
        raise_assertion(SOURCE, __LINE__, "s != 0", "invalid inclusion shape");
    // The fraction of the duration that has passed. With radii 1 to 5 over 2 seconds, 0.5 seconds
    // give 0.25 and a radius of 2.
    const float f = (game_time() - start_time) / _definition.field_duration;
    inclusion_shape->set_radius( // from start to end over the field's duration
        extent(_definition.start_radius + (_definition.end_radius - _definition.start_radius) * f));
}

bool ForceFieldActionInstance::is_finished(EffectManager &)
{
    // Replaces the base rule entirely: neither the action nor the duration expression is asked,
    // only the field's own duration.
    return game_time() - start_time > _definition.field_duration;
}

std::unique_ptr<AppliedActionInstance> ForceFieldAction::make_instance(const EffectTarget &on,
                                                                       const ScriptRef &function)
{
    return std::make_unique<ForceFieldActionInstance>(*this, on, function);
}

} // namespace PhysicsEffects
} // namespace vko
