/*
 * Runs started effect actions frame by frame, on a single unit or body, on the bodies of a unit's
 * model, or on whatever a shape around a source finds. An update waits until the action is ready,
 * sets the elapsed time, picks its targets, and for each one fills the manager's shared variables
 * before handing it to the action. Those variables are overwritten by the next target, so filling
 * and applying must stay paired. The shape-based kind also sets the source variables first, can be
 * culled by distance, and reuses its found targets between refreshes.
 */
#include "world/physiceffectapplied.h"

#include "physics/body.h"
#include "scene/scenemodel.h"
#include "world/physiceffectactions.h"
#include "world/physiceffectmanager.h"
#include "world/physiceffects.h"
#include "world/physiceffectshapes.h"
#include "world/unit.h"

#include "veskox/math/matrix4.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/expression.h"

#include <algorithm>
#include <ostream>

namespace vko {
namespace PhysicsEffects {

namespace {

// Row 0 of the pose is taken as right, row 1 as forward and row 2 as up. The values stay in the
// manager until the next call, so expressions evaluated later still see the last target.
void set_target_variables(EffectManager &manager, const Matrix4 &pose, const Vector3 &velocity, float mass,
                          float volume, float area)
{
    manager.set_variable(EffectManager::TARGET, pose.translation());
    manager.set_variable(EffectManager::TARGET_UP, pose.row(2));
    manager.set_variable(EffectManager::TARGET_FORWARD, pose.row(1));
    manager.set_variable(EffectManager::TARGET_RIGHT, pose.row(0));
    manager.set_variable(EffectManager::VELOCITY, velocity);
    manager.set_variable_scalar(EffectManager::MASS, mass);
    manager.set_variable_scalar(EffectManager::VOLUME, volume);
    manager.set_variable_scalar(EffectManager::AREA, area);
}

void set_target_variables(EffectManager &manager, const ps3_name_collision::Body &body)
{
    // The volume factor is 100 cubed and the area factor 100 squared: 0.002 cubic metres become
    // 2000, and 0.5 square metres become 5000.
    const auto &shapes = body.shapes();
    // Metres to the centimetre units the effect files were written in.
    set_target_variables(manager, body.world_matrix(), body.velocity(), body.mass(), shapes.total_volume * 1e6f,
                         shapes.total_area * 1e4f);
}

void set_target_variables(EffectManager &manager, const Unit &unit)
{
    set_target_variables(manager, unit_pose(unit), unit.velocity(), unit.mass(), unit.volume(), unit.area());
}

// The pose of the source, whose rows and translation the variables get.
Matrix4 set_source_variables(EffectManager &manager, const EffectTarget &at)
{
    const Matrix4 pose = at.pose();
    manager.set_variable(EffectManager::SOURCE, pose.translation());
    manager.set_variable(EffectManager::SOURCE_UP, pose.row(2));
    manager.set_variable(EffectManager::SOURCE_FORWARD, pose.row(1));
    manager.set_variable(EffectManager::SOURCE_RIGHT, pose.row(0));
    return pose;
}

bool frozen_motion(const ps3_name_collision::Body &body) { return body.motion() != ps3_name_collision::Body::DYNAMIC; }

} // namespace

// ---- the base

AppliedActionInstance::AppliedActionInstance(AppliedAction &played, const EffectTarget &on, ScriptRef function)
    : definition(&played), target(on), callback(std::move(function)), start_time(game_time()),
      action(played.action != nullptr ? played.action->make_instance() : nullptr)
{
}

// Defined here because the header only forward-declares ActionInstance, and destroying the
// unique_ptr needs the complete type.
AppliedActionInstance::~AppliedActionInstance() = default;

void AppliedActionInstance::update(EffectManager &manager)
{
    manager.set_variable_scalar(EffectManager::T, game_time() - start_time);
}

// The action may end itself before any duration counts. The duration is an expression evaluated
// again on each call, and a result of zero or less sets no time limit. With a start at 10 and a
// duration of 2, the instance is still running at exactly 12 and finished just after.
bool AppliedActionInstance::is_finished(EffectManager &manager)
{
    if (action != nullptr && action->is_finished())
        return true;
    const float duration = manager.evaluator().evaluate_float(definition->duration);
    return duration > 0.0f && game_time() - start_time > duration;
}

bool AppliedActionInstance::handles_command(idstring command)
{
    return action != nullptr && action->handles_command(command);
}

// Without an action nothing is pushed on the Lua stack, hence the 0 results.
int AppliedActionInstance::run_command(EffectManager &manager, idstring command, lua_State *L, int first, int last)
{
    return action != nullptr ? action->run_command(manager, target, command, L, first, last) : 0;
}

// An instance without an action counts as ready, so its update still runs and sets the time.
bool AppliedActionInstance::ready(EffectManager &manager) { return action == nullptr || action->is_ready(manager); }

void AppliedActionInstance::applied(EffectManager &manager)
{
    if (action != nullptr)
        action->on_applied(manager);
}

// The variables go in before the action runs, because the action's expressions may read the
// target's values. A false result means a parameter was unusable; it is reported and the remaining
// targets are still served.
void AppliedActionInstance::apply(EffectManager &manager, Body &body, const EffectTarget &source)
{
    set_target_variables(manager, body);
    if (action != nullptr && !action->apply_to_body(manager, body, source, callback))
        report_bad_value(manager);
}

void AppliedActionInstance::apply(EffectManager &manager, Unit &unit, const EffectTarget &source)
{
    set_target_variables(manager, unit);
    if (action != nullptr && !action->apply_to_unit(manager, unit, source, callback))
        report_bad_value(manager);
}

// Reached only when an action instance exists. The constructor makes one solely from a non-null
// definition->action, so the name can be read here without a check.
void AppliedActionInstance::report_bad_value(EffectManager &manager)
{
    if (_bad_value_reported) // once an instance: a bad expression is bad every frame
        return;
    _bad_value_reported = true;
    ERR << "[PhysicEffects] Bad value in action " << definition->action->name.s() << " of effect "
        << manager.current_effect_name().s() << std::endl;
}

// ---- unit

void UnitActionInstance::update(EffectManager &manager)
{
    // Returning this early leaves the time variable untouched and does not call applied(), so the
    // action is not told of an application that never took place.
    if (!ready(manager))
        return;
    AppliedActionInstance::update(manager);
    // The unit takes precedence; the body is looked at only when no live unit is left. With
    // neither alive nothing is pushed, yet applied() below still runs.
    if (Unit *unit = target.unit.get()) {
        if (!unit->enabled())
            return; // a disabled unit keeps the schedule too
        apply(manager, *unit, EffectTarget());
    } else if (Body *body = target.body.get()) {
        // This returns before applied(), just as for a disabled unit.
        if (body->actor() == nullptr || frozen_motion(*body)) // nothing simulated to push
            return;
        apply(manager, *body, EffectTarget());
    }
    applied(manager);
}

// The instance keeps a pointer to this definition and reads it on later updates, so the definition
// must outlive it.
std::unique_ptr<AppliedActionInstance> UnitAction::make_instance(const EffectTarget &on, const ScriptRef &function)
{
    return std::make_unique<UnitActionInstance>(*this, on, function);
}

// ---- body

BodyActionInstance::BodyActionInstance(BodyAction &played, const EffectTarget &on, ScriptRef function)
    : AppliedActionInstance(played, on, std::move(function)), _definition(played)
{
}

// Unlike the unit kind, this one makes no check of enabled state or motion type before applying. A
// unit without a scene model gets no application, but applied() is still called.
void BodyActionInstance::update(EffectManager &manager)
{
    if (!ready(manager))
        return;
    AppliedActionInstance::update(manager);
    Unit *unit = target.unit.get();
    ps3_name_collision::SceneModel *model = unit != nullptr ? unit->scene_model() : nullptr;
    if (unit == nullptr) {
        if (Body *body = target.body.get())
            apply(manager, *body, EffectTarget());
    } else if (model != nullptr && _definition.body != idstring()) {
        // A name the model does not know yields null and reaches no body; it does not fall back to
        // all of them.
        if (Body *body = model->body(_definition.body))
            apply(manager, *body, EffectTarget());
    } else if (model != nullptr) { // no body named: all of the unit's
        for (const std::unique_ptr<Body> &body : model->bodies())
            apply(manager, *body, EffectTarget());
    }
    applied(manager);
}

std::unique_ptr<AppliedActionInstance> BodyAction::make_instance(const EffectTarget &on, const ScriptRef &function)
{
    return std::make_unique<BodyActionInstance>(*this, on, function);
}

// ---- world

WorldActionInstance::WorldActionInstance(WorldAction &played, const EffectTarget &on, ScriptRef function)
    : AppliedActionInstance(played, on, std::move(function)), _definition(played)
{
}

WorldActionInstance::~WorldActionInstance() = default;

// Only the object is resolved, while unit, position and reports are copied over. When a source
// name is given but the unit has no model, the object is assigned null and the body's root object
// is not tried.
EffectTarget WorldActionInstance::source() const
{
    EffectTarget at;
    at.reports = target.reports;
    Unit *unit = target.unit.get();
    Body *body = target.body.get();
    if (Object3D *object = target.object.get()) // the object played on, else the unit's named one, else the body's
        at.object.assign(object);
    else if (unit != nullptr && _definition.source != idstring())
        at.object.assign(unit->scene_model() != nullptr ? unit->scene_model()->object(_definition.source) : nullptr);
    else if (body != nullptr)
        at.object.assign(body->root_object());
    at.unit = target.unit;
    at.position = target.position;
    at.has_position = target.has_position;
    return at;
}

void WorldActionInstance::update(EffectManager &manager)
{
    if (!ready(manager))
        return;
    // The source is resolved once per update, so culling, the query and every application work
    // from the same place.
    const EffectTarget at = source();
    const Matrix4 pose = set_source_variables(manager, at);
    AppliedActionInstance::update(manager);
    // A one-shot action is never culled: skipped once, it would be lost.
    const bool one_shot = action != nullptr && action->is_one_shot();
    // A culled update leaves before the counter is raised and before applied(), so time spent
    // culled does not count towards the next refresh.
    if (!one_shot && cull(manager, at, pose.translation()))
        return;
    // With a refresh period of 3 the counter runs 1, 2, 3 and queries on the third update, after
    // which query() sets it back to 0. A period of 1 or less queries on each counted update.
    ++refresh_counter;
    // The shape's query is dear: between refreshes the bodies last found are pushed.
    if (one_shot || refresh_counter >= _definition.refresh_period)
        query(manager, at);
    // The lists hold weak pointers because a body or unit may be destroyed between two refreshes;
    // dead entries are passed over here.
    for (const WeakPointer<Body> &weak : target_bodies)
        if (Body *body = weak.get())
            apply(manager, *body, at);
    for (const WeakPointer<Unit> &weak : target_units)
        if (Unit *unit = weak.get())
            apply(manager, *unit, at);
    applied(manager);
}

// True while the source is beyond the culling distance; bodies in the shape
// sleep once on the way out and wake on the way back.
bool WorldActionInstance::cull(EffectManager &manager, const EffectTarget &at, const Vector3 &position)
{
    if (!manager.point_of_culling_set())
        return false; // the server renders no camera to cull around
    std::vector<Body *> bodies;
    // A source exactly at the culling distance is still active.
    if ((position - manager.point_of_culling()).length() > _definition.culling_distance) {
        // The culled flag limits the sleep to the first update beyond the distance, which also
        // spares the shape query on the following ones.
        if (_definition.freeze_on_cull && !culled) {
            _definition.shape->find_bodies(manager, at, bodies);
            for (Body *body : bodies)
                // A unit with a mover moves itself; sleeping its body would stop it.
                if (!frozen_motion(*body) && (body->unit() == nullptr || body->unit()->mover() == nullptr))
                    body->sleep();
        }
        culled = true;
        return true;
    }
    // Runs on the first update back in range. The shape is queried anew, so the bodies woken are
    // those in it now, not a stored list of those put to sleep.
    if (culled) {
        _definition.shape->find_bodies(manager, at, bodies);
        for (Body *body : bodies)
            body->wake_up(1.0f);
    }
    culled = false;
    return false;
}

namespace {

// Puts the item at the place; an item found again where it was keeps its
// weak pointer, as a steady shape finds the same bodies at every refresh.
template <class T> void place(std::vector<WeakPointer<T>> &list, size_t &count, T *item)
{
    // Slots below the old size are reused and later ones appended; the count marks how many
    // entries belong to the current query.
    if (count < list.size())
        list[count].assign(item);
    else
        list.emplace_back(item);
    ++count;
}

} // namespace

void WorldActionInstance::query(EffectManager &manager, const EffectTarget &at)
{
    refresh_counter = 0;
    std::vector<Body *> bodies;
    _definition.shape->find_bodies(manager, at, bodies);
    size_t units = 0, others = 0;
    for (Body *body : bodies) {
        Unit *unit = body->unit();
        if (unit != nullptr && unit->mover() != nullptr) { // pushed through its mover, once however many bodies it has
            // Only the first entries, those placed by this query, are compared. Entries behind
            // them are left over from the last refresh, and matching one would drop a unit that
            // was not placed yet.
            auto same = [unit](const WeakPointer<Unit> &u) { return u.get() == unit; };
            if (std::none_of(target_units.begin(), target_units.begin() + std::ptrdiff_t(units), same))
                place(target_units, units, unit);
        } else if (!frozen_motion(*body)) {
            place(target_bodies, others, body);
        }
    }
    // Cuts the leftovers of the previous query. If the list held A, B, C and the shape now finds A
    // and C, slot 0 keeps A, slot 1 becomes C, and the old slot 2 is erased.
    target_units.erase(target_units.begin() + std::ptrdiff_t(units), target_units.end());
    target_bodies.erase(target_bodies.begin() + std::ptrdiff_t(others), target_bodies.end());
}

bool WorldActionInstance::is_finished(EffectManager &manager)
{
    // A fixed position is enough to go on after the object, unit and body are gone. Without one
    // there is nowhere to place the shape, so the instance ends whatever its duration.
    if (target.object.get() == nullptr && target.unit.get() == nullptr && target.body.get() == nullptr &&
        !target.has_position) {
        ERR << "[PhysicEffects] World action has no position (probably a destroyed unit/body) in action "
            << (definition->action != nullptr ? definition->action->name.s() : "") << " in effect "
            << manager.current_effect_name().s() << std::endl;
        return true;
    }
    return AppliedActionInstance::is_finished(manager);
}

// May be called outside update(), so it sets the source variables itself before the shape and the
// action evaluate anything. The target variables are left as they were.
bool WorldActionInstance::contains_point(EffectManager &manager, const Vector3 &point)
{
    const EffectTarget at = source();
    set_source_variables(manager, at);
    return _definition.shape->contains(manager, at, point) &&
           (action == nullptr || action->accepts_point(manager, at, point));
}

std::unique_ptr<AppliedActionInstance> WorldAction::make_instance(const EffectTarget &on, const ScriptRef &function)
{
    return std::make_unique<WorldActionInstance>(*this, on, function);
}

// The base definition has no kind of its own and yields no instance, so callers must expect null.
std::unique_ptr<AppliedActionInstance> AppliedAction::make_instance(const EffectTarget &, const ScriptRef &)
{
    return nullptr;
}

} // namespace PhysicsEffects
} // namespace vko
