/*
 * Runs a physics scene on a Bullet soft and rigid body world, and owns the actors, cloths,
 * materials and compartments made through it. simulate turns elapsed time into steps; a step hands
 * kinematic targets, wheels, force fields and held forces to Bullet, then caps spin and collects
 * new touches. What happened is queued by handle, and fetch_results passes it to the user's
 * callbacks, so simulate has to come before fetch_results. Whether two things may collide is
 * decided first for whole actors in the broadphase and again for their child shapes, both from the
 * same filter settings. The pair cache keeps accepted pairs, so a change to those settings has to
 * refilter the actors.
 */
#include "platform/physx/internal.h"

#include <BulletCollision/CollisionDispatch/btCompoundCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btCompoundCompoundCollisionAlgorithm.h>

#include <algorithm>
#include <cmath>

namespace vko::px {

namespace {

// The source and the lines these checks report: handlers match on them, so
// each is named once.
constexpr const char SOURCE[] = "platform/physx/scene";
constexpr int TIMING_LINE = 212;
constexpr int ACTOR_DESC_LINE = 403;
constexpr int MATERIAL_DESC_LINE = 459;
constexpr int MATERIAL_INDEX_LINE = 465;
constexpr int TOO_MANY_PAIRS_LINE = 284;

// Bullet's pair callbacks are global; they judge only the layer's shapes
// and leave raw Bullet worlds in the same process alone.
bool child_shapes_may_touch(const btCollisionShape *s0, const btCollisionShape *s1)
{
    Shape *a = shape_of(s0);
    Shape *b = shape_of(s1);
    // A cloth is tried before the plain shape rule because it has its own flags and filter in
    // Cloth::State::may_touch. If neither side resolves to a cloth or a pair of layer shapes, the
    // answer is true and Bullet goes on as usual.
    if (Cloth *cloth = cloth_of(s0); cloth && b)
        return cloth->state().may_touch(*b);
    if (Cloth *cloth = cloth_of(s1); cloth && a)
        return cloth->state().may_touch(*a);
    return !a || !b || a->actor().scene().shapes_may_touch(*a, *b);
}

// Compound children and mesh triangles: the material of the shape hit.
Material *material_of(const btCollisionObjectWrapper *wrapper)
{
    Shape *shape = shape_of(wrapper->getCollisionShape());
    if (!shape) { // a triangle of a mesh: the mesh is the actor's shape
        Actor *actor = actor_of(wrapper->getCollisionObject());
        shape = actor ? actor->state().shape_for_child(wrapper->m_index) : nullptr;
        // When the child index maps to no shape, the actor's first shape stands in, so a hit on an
        // actor with shapes still gets a material.
        if (!shape && actor && actor->shape_count() > 0)
            shape = actor->shape(0);
    }
    if (!shape)
        return nullptr;
    const std::vector<Material *> &materials = shape->state().actor.state().scene.state().materials;
    // The shape stores an index, not a pointer, so it is looked up per contact. An index past the
    // end or an emptied slot falls back to slot 0, which the Scene constructor fills and
    // release_material refuses to empty.
    uint16_t index = shape->state().desc->material_index;
    Material *material = index < materials.size() ? materials[index] : nullptr;
    return material ? material : materials[0]; // a released material leaves the default
}

// An actor of one shape carries its material's values in the body.
bool material_values(const btCollisionObjectWrapper *wrapper, float &friction, float &restitution)
{
    const btCollisionObject *object = wrapper->getCollisionObject();
    // one shape: the body carries its values, nothing to look up
    if (object->getUserIndex() == ACTOR_TAG && object->getUserIndex2() == ONE_MATERIAL) {
        friction = object->getFriction();
        restitution = object->getRestitution();
        return true;
    }
    Material *material = material_of(wrapper);
    if (!material)
        return false;
    friction = material->dynamic_friction();
    restitution = material->restitution();
    return true;
}

// Touching shapes use the average of their materials.
bool combine_materials(btManifoldPoint &point, const btCollisionObjectWrapper *w0, int, int,
                       const btCollisionObjectWrapper *w1, int, int)
{
    float f0, r0, f1, r1;
    // Both sides have to resolve before the point is written. If one does not, the point keeps the
    // friction and restitution Bullet had already combined for it.
    if (!material_values(w0, f0, r0) || !material_values(w1, f1, r1))
        return false;
    // Frictions of 0.2 and 0.6 give 0.4 here, where Bullet's own default, the product, would give
    // 0.12.
    point.m_combinedFriction = 0.5f * (f0 + f1);
    point.m_combinedRestitution = 0.5f * (r0 + r1);
    return true;
}

// A cloth meets an actor when one of the actor's shapes passes the pair
// rule with it; the compound's children are judged one by one later.
bool cloth_meets(const Cloth &cloth, const Actor *actor)
{
    // The actor is null when the cloth overlaps a raw Bullet object, so the two do not meet.
    if (!actor)
        return false;
    for (uint32_t i = 0; i < actor->shape_count(); ++i)
        if (cloth.state().may_touch(*actor->shape(i)))
            return true;
    return false;
}

// Broadphase filter with three cases: two actors, at least one cloth, or objects the layer does
// not know. It keeps a reference to the scene state, so the state has to outlive it.
struct PairFilter : btOverlapFilterCallback {
    explicit PairFilter(Scene::State &scene) : scene(scene) {}

    bool needBroadphaseCollision(btBroadphaseProxy *p0, btBroadphaseProxy *p1) const override
    {
        Actor *a = actor_of(static_cast<btCollisionObject *>(p0->m_clientObject));
        Actor *b = actor_of(static_cast<btCollisionObject *>(p1->m_clientObject));
        if (a && b)
            return scene.actors_may_touch(*a, *b);
        // Reached when at least one side is not an actor. With one cloth, the other side's actor
        // pointer is passed on, null or not, and cloth_meets deals with the null.
        Cloth *ca = cloth_of(static_cast<btCollisionObject *>(p0->m_clientObject));
        Cloth *cb = cloth_of(static_cast<btCollisionObject *>(p1->m_clientObject));
        if (ca || cb)
            return ca && cb ? false : cloth_meets(ca ? *ca : *cb, ca ? b : a); // cloths never meet each other
        // neither is ours: Bullet's own rule
        return (p0->m_collisionFilterGroup & p1->m_collisionFilterMask) != 0 &&
               (p1->m_collisionFilterGroup & p0->m_collisionFilterMask) != 0;
    }

    Scene::State &scene;
};

// The broadphase offers every overlapping pair again at every step. A pair
// already kept passed the filter, and every change of what the filter reads
// removes the actor's pairs (by re-adding it), so the filter runs for new
// pairs only. Past MAX_PAIRS a new pair is refused (Bullet takes none as
// "no pair") and noted, for the scene to report outside Bullet's step.
struct PairCache : btHashedOverlappingPairCache {
    btBroadphasePair *addOverlappingPair(btBroadphaseProxy *p0, btBroadphaseProxy *p1) override
    {
        // The look-up comes first so that a pair already held is returned even when the cache is
        // full; the limit applies to new pairs alone.
        if (btBroadphasePair *kept = findPair(p0, p1))
            return kept;
        // The count is compared first because it is cheap, and the filter runs here only at the
        // limit. A pair the filter would reject anyway does not raise the flag; it falls through
        // to the base class, which turns it down itself. With MAX_PAIRS pairs held, the next
        // acceptable one is refused, so the count does not pass the limit.
        if (uint32_t(getNumOverlappingPairs()) >= Scene::MAX_PAIRS && needsBroadphaseCollision(p0, p1)) {
            refused = true;
            return nullptr;
        }
        return btHashedOverlappingPairCache::addOverlappingPair(p0, p1);
    }
    // Stays set until report_refused_pairs clears it, so many refusals between two reports make
    // one message.
    bool refused = false;
};

GroupsMask combine(FilterOp op, const GroupsMask &a, const GroupsMask &b)
{
    switch (op) {
    case FILTEROP_AND: return {a.w0 & b.w0, a.w1 & b.w1, a.w2 & b.w2, a.w3 & b.w3};
    case FILTEROP_OR: return {a.w0 | b.w0, a.w1 | b.w1, a.w2 | b.w2, a.w3 | b.w3};
    case FILTEROP_XOR: return {a.w0 ^ b.w0, a.w1 ^ b.w1, a.w2 ^ b.w2, a.w3 ^ b.w3};
    case FILTEROP_NAND: return {~(a.w0 & b.w0), ~(a.w1 & b.w1), ~(a.w2 & b.w2), ~(a.w3 & b.w3)};
    case FILTEROP_NOR: return {~(a.w0 | b.w0), ~(a.w1 | b.w1), ~(a.w2 | b.w2), ~(a.w3 | b.w3)};
    case FILTEROP_NXOR: return {~(a.w0 ^ b.w0), ~(a.w1 ^ b.w1), ~(a.w2 ^ b.w2), ~(a.w3 ^ b.w3)};
    // Words 0 and 1 of one mask are tested against words 2 and 3 of the other, and the reverse.
    // Exchanging a and b reorders the result words but does not change whether a bit is set: a.w0
    // = 4 and b.w2 = 6 leave 4 in word 0, or in word 2 the other way round.
    case FILTEROP_SWAP_AND: return {a.w0 & b.w2, a.w1 & b.w3, a.w2 & b.w0, a.w3 & b.w1};
    }
    return {};
}

bool any_bit(const GroupsMask &m) { return (m.w0 | m.w1 | m.w2 | m.w3) != 0; }

// Bullet finds a body or constraint it removes by searching its list of
// moving bodies or of constraints, from the front; removals in the order of
// making (a level's units deleted) made that quadratic. Here each keeps its
// place in its list (a body in its third user index, a constraint in its
// user id), and a removal swaps the last one into the place, as Bullet's own.
class LayerWorld : public btSoftRigidDynamicsWorld {
public:
    using btSoftRigidDynamicsWorld::btSoftRigidDynamicsWorld;

    void addRigidBody(btRigidBody *body) override
    {
        // The base class appends to m_nonStaticRigidBodies, so the index can be noted only after
        // it returns. It leaves static bodies out of that list, and note_last then stores nothing
        // for them.
        btSoftRigidDynamicsWorld::addRigidBody(body);
        note_last(m_nonStaticRigidBodies, body, &btRigidBody::setUserIndex3);
    }
    void addRigidBody(btRigidBody *body, int group, int mask) override
    {
        btSoftRigidDynamicsWorld::addRigidBody(body, group, mask);
        note_last(m_nonStaticRigidBodies, body, &btRigidBody::setUserIndex3);
    }
    void removeRigidBody(btRigidBody *body) override
    {
        take(m_nonStaticRigidBodies, body, body->getUserIndex3(), &btRigidBody::setUserIndex3);
        // Calls btCollisionWorld directly on purpose. The dynamics world's removeCollisionObject
        // sends rigid bodies back to the virtual removeRigidBody, which would recurse into this
        // method without end.
        btCollisionWorld::removeCollisionObject(body);
    }
    void addConstraint(btTypedConstraint *constraint, bool disable_collisions) override
    {
        btSoftRigidDynamicsWorld::addConstraint(constraint, disable_collisions);
        note_last(m_constraints, constraint, &btTypedConstraint::setUserConstraintId);
    }
    void removeConstraint(btTypedConstraint *constraint) override
    {
        take(m_constraints, constraint, constraint->getUserConstraintId(), &btTypedConstraint::setUserConstraintId);
        // Bullet adds these references only for constraints added with disable_collisions.
        // Removing a reference that is not there does nothing, so both calls can be made without
        // asking.
        constraint->getRigidBodyA().removeConstraintRef(constraint);
        constraint->getRigidBodyB().removeConstraintRef(constraint);
    }

private:
    // Base is deduced apart from T because setUserIndex3 is inherited: its member pointer has the
    // type of btCollisionObject, while the list holds btRigidBody pointers.
    template <class T, class Base> static void note_last(btAlignedObjectArray<T *> &list, T *item, void (Base::*set)(int))
    {
        // Comparing with the last entry tells whether the base class really appended the item.
        // Without the check, a static body would be given the index of some other body.
        if (list.size() > 0 && list[list.size() - 1] == item)
            (item->*set)(list.size() - 1);
    }
    template <class T, class Base>
    static void take(btAlignedObjectArray<T *> &list, T *item, int at, void (Base::*set)(int))
    {
        // The stored index is a hint and is trusted only if the list holds this very item there.
        // The range is tested before list[at] is read.
        if (at < 0 || at >= list.size() || list[at] != item) {
            list.remove(item); // a static body, or one another world placed: Bullet's search
            return;
        }
        // With [A, B, C, D] and B at 1, the swap gives [A, D, C, B], the pop drops B, D is told
        // its new index 1 and B gets -1. If the item was already last, nothing moved and no other
        // index needs correcting. The order of the list is not kept.
        const int last = list.size() - 1;
        list.swap(at, last);
        list.pop_back();
        if (at < last)
            (list[at]->*set)(at);
        (item->*set)(-1);
    }
};

template <class T>
void erase_one(std::vector<T *> &list, T *item)
{
    // Removes the first match only and keeps the order of the rest; an item that is not there is
    // ignored.
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end())
        list.erase(it);
}

uint32_t group_pair_key(uint16_t a, uint16_t b)
{
    // The smaller group goes in the high half, so both orders give one key: (5, 2) and (2, 5) both
    // become 2 * 65536 + 5 = 131077. Each group fills its own 16 bits, so different pairs cannot
    // share a key.
    return a < b ? (uint32_t(a) << 16) | b : (uint32_t(b) << 16) | a;
}

} // namespace

bool groups_masks_meet(const GroupsMask &a, const GroupsMask &b)
{
    // Uses the fixed swapped test and none of a scene's filter operations or constants, so the
    // result depends on the two masks alone.
    return any_bit(combine(FILTEROP_SWAP_AND, a, b));
}

bool SceneDesc::is_valid() const
{
    // A NaN step length fails the comparison with 0 and is rejected along with zero and negative
    // values.
    return max_timestep > 0.0f && max_iter > 0 && std::isfinite(gravity.x) && std::isfinite(gravity.y) &&
           std::isfinite(gravity.z) && (time_step_method == TIMESTEP_FIXED || time_step_method == TIMESTEP_VARIABLE);
}

void Compartment::set_timing(float max_timestep, uint32_t max_iter, TimeStepMethod method)
{
    _max_timestep = max_timestep;
    _max_iter = max_iter;
    _method = method;
}

void Compartment::get_timing(float &max_timestep, uint32_t &max_iter, TimeStepMethod &method) const
{
    max_timestep = _max_timestep;
    max_iter = _max_iter;
    method = _method;
}

Scene::State::State(Scene &scene, Sdk &sdk, const SceneDesc &desc)
    : scene(scene), sdk(sdk), desc(desc), max_timestep(desc.max_timestep), max_iter(desc.max_iter),
      method(desc.time_step_method)
{
    // The order matters: the dispatcher takes the configuration, the broadphase takes the pair
    // cache, and the world takes raw pointers to them and to the solver. They have to outlive the
    // world.
    configuration = std::make_unique<btSoftBodyRigidBodyCollisionConfiguration>();
    dispatcher = std::make_unique<btCollisionDispatcher>(configuration.get());
    // Has to be a PairCache: report_refused_pairs casts pair_cache back to that type without a
    // check.
    pair_cache = std::make_unique<PairCache>();
    broadphase = std::make_unique<btDbvtBroadphase>(pair_cache.get());
    solver = std::make_unique<btSequentialImpulseConstraintSolver>();
    world = std::make_unique<LayerWorld>(dispatcher.get(), broadphase.get(), solver.get(), configuration.get());
    world->setGravity(to_bt(desc.gravity));
    pair_filter = std::make_unique<PairFilter>(*this);
    broadphase->getOverlappingPairCache()->setOverlapFilterCallback(pair_filter.get());
    std::fill(std::begin(group_collision), std::end(group_collision), 0xffffffffu); // all groups meet until told
    // These three hooks are global to the process, and each new scene sets them to the same
    // functions. That works for several scenes at once because the functions find their scene
    // through the shapes they are given.
    gCompoundChildShapePairCallback = child_shapes_may_touch;
    gCompoundCompoundChildShapePairCallback = child_shapes_may_touch;
    gContactAddedCallback = combine_materials;
}

Scene::Scene(Sdk &sdk, const SceneDesc &desc) : _state(new State(*this, sdk, desc))
{
    create_material(MaterialDesc{}); // index 0, the default every scene has
}

Scene::~Scene()
{
    // Actors go before cloths because release_actor walks the cloth list to make each cloth forget
    // the body. Deleting the cloths first would leave that walk with dangling pointers.
    State &s = *_state;
    while (Actor *actor = s.actors.last())
        release_actor(*actor); // the last first, as they would be undone
    for (Cloth *cloth : s.cloths)
        delete cloth;
    for (ForceField *field : s.force_fields)
        delete field;
    for (Compartment *compartment : s.compartments)
        delete compartment;
    // Slots of released materials are null, and deleting null does nothing.
    for (Material *material : s.materials)
        delete material;
}

Sdk &Scene::sdk() const { return _state->sdk; }
const SceneDesc &Scene::desc() const { return _state->desc; }
btDiscreteDynamicsWorld &Scene::bullet_world() const { return *_state->world; }

void Scene::set_gravity(const Vec3 &gravity)
{
    State &s = *_state;
    // The scene's copy of the description is what gravity() returns, so it is changed together
    // with the Bullet world.
    s.desc.gravity = gravity;
    s.world->setGravity(to_bt(gravity));
    // Bullet skips sleeping bodies; they would wake to the old gravity.
    s.actors.for_each([&](Actor *actor) {
        if (actor->state().moves() && !(actor->state().body.flags & BODY_DISABLE_GRAVITY))
            actor->bullet_body()->setGravity(to_bt(gravity));
    });
}

Vec3 Scene::gravity() const { return _state->desc.gravity; }

void Scene::set_timing(float max_timestep, uint32_t max_iter, TimeStepMethod method)
{
    // Written as a negated comparison so that NaN is refused too. A refused call leaves the
    // earlier timing whole.
    if (!(max_timestep > 0.0f) || max_iter == 0) {
        _state->sdk.report(ERROR_INVALID_PARAMETER, SOURCE, TIMING_LINE, "set_timing: step and step count must be above 0");
        return;
    }
    _state->max_timestep = max_timestep;
    _state->max_iter = max_iter;
    _state->method = method;
}

void Scene::get_timing(float &max_timestep, uint32_t &max_iter, TimeStepMethod &method) const
{
    max_timestep = _state->max_timestep;
    max_iter = _state->max_iter;
    method = _state->method;
}

void Scene::simulate(float elapsed_time)
{
    State &s = *_state;
    // Set even if the elapsed time is too short for a step, so a following fetch_results still
    // succeeds and delivers what is queued.
    s.simulating = true;
    int steps = 0;
    float dt = s.max_timestep;
    if (s.method == TIMESTEP_FIXED) {
        s.accumulator += std::max(elapsed_time, 0.0f);
        // With a step of 0.02 and a cap of 8, an elapsed 0.05 gives 2.5, so 2 steps run and 0.01
        // is carried over. An elapsed 0.2 from an empty accumulator gives 10, so 8 steps run and
        // the rest is lost.
        steps = int(s.accumulator / dt + 1e-4f); // n steps given as n x dt count as n
        if (steps > int(s.max_iter)) {
            steps = int(s.max_iter);
            s.accumulator = 0.0f; // time beyond the cap is dropped, not owed
        } else {
            // The small tolerance above can round up to a step that is not quite paid for, which
            // would leave a tiny negative remainder; it is held at 0.
            s.accumulator = std::max(0.0f, s.accumulator - steps * dt);
        }
    } else if (elapsed_time > 0.0f) {
        // The variable method takes the whole elapsed time as one step and uses neither
        // max_timestep nor max_iter. Zero or negative time runs no step.
        steps = 1;
        dt = elapsed_time;
    }
    // The interrupt is asked for before each step. Steps it cuts off are not made up later, as
    // their time has already left the accumulator.
    for (int i = 0; i < steps && !s.sdk.step_interrupted(); ++i) {
        s.report_refused_pairs(); // those of actors added since: no step of them is worth its time
        s.step(dt);
    }
    s.drop_held_forces(); // a simulate uses up the forces added before it, however many steps it ran
    s.find_sleep_changes(); // once: a body that slept and woke within the steps reports nothing
    s.report_refused_pairs();
}

// Told between Bullet's calls, so that Bullet is whole whatever the sink does
// (the engine's raises).
void Scene::State::report_refused_pairs()
{
    auto &pairs = static_cast<PairCache &>(*pair_cache);
    if (!pairs.refused)
        return;
    // Cleared before reporting: if the sink throws, the flag is already down and the same refusal
    // is not reported twice.
    pairs.refused = false;
    sdk.report(ERROR_INTERNAL, SOURCE, TOO_MANY_PAIRS_LINE, "Too many pairs: more than %u overlapping pairs",
               MAX_PAIRS);
}

void Scene::State::apply_held_forces()
{
    // The held values stay on the actors between steps because Bullet clears its own force totals
    // after each one. In a simulate of 3 steps, a held force therefore acts in all 3, not just the
    // first. Handles of actors released since give null.
    for (const Handle<Actor> &handle : forced) {
        Actor *actor = handle.get();
        if (actor == nullptr || !actor->state().moves()) // made kinematic since: nothing moves it
            continue;
        Actor::State &a = actor->state();
        a.body_object->applyCentralForce(a.held_force);
        a.body_object->applyTorque(a.held_torque);
    }
}

void Scene::State::refresh_ccd()
{
    actors.for_each([](Actor *actor) { actor->state().apply_ccd(); });
}

void Scene::State::drop_held_forces()
{
    for (const Handle<Actor> &handle : forced) {
        if (Actor *actor = handle.get()) {
            Actor::State &a = actor->state();
            a.held_force.setZero();
            a.held_torque.setZero();
            // The flag is reset together with the emptying of the list, so an actor no longer
            // counts as holding a force once it is off the list.
            a.holds_force = false;
        }
    }
    forced.clear();
}

void Scene::State::step(float dt)
{
    for (const Handle<Actor> &handle : kinematic_targets) {
        Actor *actor = handle.get();
        if (actor == nullptr)
            continue;
        Actor::State &a = actor->state();
        // A target is used once: later steps of the same simulate find the flag down and leave the
        // body where it is. The flag also makes a second entry for the same actor harmless.
        if (a.has_kinematic_target) {
            // Bullet gives a kinematic body the velocity of its jump since the last step
            a.body_object->setWorldTransform(a.kinematic_target);
            a.has_kinematic_target = false;
        }
    }
    kinematic_targets.clear();
    if (!wheeled.empty())
        step_wheels(dt);
    if (!force_fields.empty())
        step_force_fields(dt);
    for (Cloth *cloth : cloths)
        cloth->state().before_step();
    if (!forced.empty())
        apply_held_forces(); // Bullet clears them after the step
    world->stepSimulation(dt, 0, dt); // no substeps: the fixed steps are counted above
    for (Cloth *cloth : cloths)
        cloth->state().after_step(dt);
    after_step(dt);
}

std::vector<Scene::State::Mover> &Scene::State::current_movers()
{
    // The list caches raw body pointers and copies of actor values, so creating or releasing an
    // actor marks it stale. Other changes to what is copied here, or to whether an actor moves,
    // need the same mark. was_sleeping is taken from the actor, so a rebuild does not lose the
    // last known state.
    if (movers_stale) {
        movers.clear();
        actors.for_each([&](Actor *actor) {
            if (actor->state().moves())
                movers.push_back({actor->state().body_object.get(), actor, actor->state().body.max_angular_velocity,
                                  actor->state().was_sleeping});
        });
        movers_stale = false;
    }
    return movers;
}

void Scene::State::after_step(float dt)
{
    float sdk_max = sdk.parameter(PARAM_MAX_ANGULAR_VELOCITY);
    for (const Mover &m : current_movers()) {
        if (!m.body->isActive())
            continue; // a sleeping body is not looked at
        // A negative limit on the body means it uses the SDK-wide one, and if that is negative too
        // there is no cap.
        float max = m.max_angular_velocity >= 0.0f ? m.max_angular_velocity : sdk_max;
        btVector3 w = m.body->getAngularVelocity();
        // Bullet caps no speed of its own
        if (max >= 0.0f && w.length2() > max * max)
            m.body->setAngularVelocity(w * (max / w.length()));
    }
    // Looked for after each step rather than once per simulate, so that a touch lasting a single
    // step is still noticed. Step listeners run afterwards and see the capped spins.
    if (reports_contacts())
        find_new_touches();
    step_listeners.for_each([&](StepListener *listener) { listener->on_step(scene, dt); });
}

void Scene::State::find_sleep_changes()
{
    for (Mover &m : current_movers()) {
        bool sleeping = !m.body->isActive();
        if (sleeping == m.was_sleeping)
            continue;
        (sleeping ? slept : woken).push_back(m.actor->handle());
        // Both copies are written: the cached one for the next call, and the actor's because
        // current_movers reads it when it rebuilds the list.
        m.was_sleeping = m.actor->state().was_sleeping = sleeping;
    }
}

void Scene::State::find_new_touches()
{
    // now gathers the pairs touching in this step, to be compared with touching from the step
    // before. fresh maps a new pair to its entry in contacts, so that several manifolds of one
    // pair end up in one report.
    std::unordered_set<uint64_t> now;
    std::unordered_map<uint64_t, size_t> fresh;
    int count = dispatcher->getNumManifolds();
    for (int i = 0; i < count; ++i) {
        btPersistentManifold *manifold = dispatcher->getManifoldByIndexInternal(i);
        if (manifold->getNumContacts() == 0) // the pair overlaps only in the broadphase
            continue;
        Actor *a = actor_of(manifold->getBody0());
        Actor *b = actor_of(manifold->getBody1());
        if (!a || !b) // cloths and raw objects report nothing
            continue;
        uint64_t key = pair_key(a->state().serial, b->state().serial);
        // Recorded before the notify flag is checked. A pair already in contact when its flag is
        // turned on therefore does not count as a new touch.
        now.insert(key);
        if (touching.count(key) || !(scene.actor_group_pair_flags(a->group(), b->group()) & NOTIFY_ON_START_TOUCH))
            continue;
        // The stored index is a position in the whole queue, which may still hold entries from
        // earlier steps.
        auto [at, added] = fresh.try_emplace(key, contacts.size());
        if (added)
            contacts.push_back({{a->handle(), b->handle()}, {}, {}});
        QueuedContact &contact = contacts[at->second];
        // Another manifold of the same pair may hold the two bodies in the other order. Bullet's
        // normal points from its second body to its first, so it is turned round in that case to
        // keep one direction throughout the report.
        bool swapped = contact.actors[0].get() != a; // normals point towards actors[0]
        for (int p = 0; p < manifold->getNumContacts(); ++p) {
            const btManifoldPoint &point = manifold->getContactPoint(p);
            Shape *sa = a->state().shape_for_child(point.m_index0);
            Shape *sb = b->state().shape_for_child(point.m_index1);
            ContactPoint out;
            // Bullet keeps a contact point on each surface; the report gives the middle of the
            // two.
            out.point = from_bt((point.getPositionWorldOnA() + point.getPositionWorldOnB()) * 0.5f);
            out.normal = from_bt(swapped ? -point.m_normalWorldOnB : point.m_normalWorldOnB);
            // Negative when the shapes overlap.
            out.separation = point.getDistance();
            contact.points.push_back(out);
            // Two handles are stored per point, in the order of contact.actors. deliver relies on
            // this and reads those of point i at 2 * i and 2 * i + 1. A shape that was not found
            // is kept as an empty handle so that the places do not shift.
            contact.shapes.push_back(swapped ? (sb ? sb->handle() : Handle<Shape>()) : (sa ? sa->handle() : Handle<Shape>()));
            contact.shapes.push_back(swapped ? (sa ? sa->handle() : Handle<Shape>()) : (sb ? sb->handle() : Handle<Shape>()));
        }
    }
    touching.swap(now); // a pair that parts and meets again touches anew
}

// simulate runs its steps before it returns, so results are ready at once and the arguments change
// nothing.
bool Scene::check_results(SimulationStatus, bool) const { return _state->simulating; }
bool Scene::is_simulating() const { return _state->simulating; }

bool Scene::fetch_results(SimulationStatus, bool, uint32_t *error)
{
    if (error)
        *error = 0;
    if (!_state->simulating)
        return false;
    // Cleared before the callbacks run. One that calls simulate sets it again, and clearing it
    // afterwards would lose those results.
    _state->simulating = false;
    _state->deliver(); // callbacks run on the fetching thread, after the steps
    return true;
}

void Scene::State::deliver()
{
    // Turns handles into pointers and empties the queue, so events raised during the callbacks
    // collect for the next delivery.
    auto live = [](std::vector<Handle<Actor>> &handles) {
        std::vector<Actor *> out;
        for (const Handle<Actor> &h : handles)
            if (Actor *actor = h.get()) // one released since the step is skipped
                out.push_back(actor);
        handles.clear();
        return out;
    };
    std::vector<Actor *> wakes = live(woken);
    std::vector<Actor *> sleeps = live(slept);
    std::vector<QueuedContact> touches;
    touches.swap(contacts); // a callback may step again and queue more
    std::vector<QueuedBreak> broken;
    broken.swap(breaks);
    UserNotify *notify = desc.user_notify;
    if (notify && !wakes.empty())
        notify->on_wake(wakes.data(), uint32_t(wakes.size()));
    if (notify && !sleeps.empty())
        notify->on_sleep(sleeps.data(), uint32_t(sleeps.size()));
    for (QueuedContact &touch : touches) {
        ContactPair pair;
        // Resolved just before each report, so a touch is skipped if an earlier callback released
        // one of its actors.
        pair.actors[0] = touch.actors[0].get();
        pair.actors[1] = touch.actors[1].get();
        if (!desc.user_contact_report || !pair.actors[0] || !pair.actors[1])
            continue;
        // The queue holds shapes as handles, and the pointers the user sees are filled in only
        // now. Point 1 takes entries 2 and 3; a shape released since comes out as null.
        for (size_t i = 0; i < touch.points.size(); ++i) {
            touch.points[i].shapes[0] = touch.shapes[2 * i].get();
            touch.points[i].shapes[1] = touch.shapes[2 * i + 1].get();
        }
        pair.points = touch.points.data();
        pair.point_count = uint32_t(touch.points.size());
        desc.user_contact_report->on_contact_notify(pair, NOTIFY_ON_START_TOUCH);
    }
    // The joint is released only if the user's callback returns true and a release function was
    // queued. Without a notify object, the joint is left alone.
    for (const QueuedBreak &b : broken)
        if (notify && notify->on_joint_break(*b.joint) && b.release)
            b.release(*b.joint);
}

Compartment *Scene::create_compartment(const CompartmentDesc &desc)
{
    _state->compartments.push_back(new Compartment(desc));
    return _state->compartments.back();
}

uint32_t Scene::compartment_count() const { return uint32_t(_state->compartments.size()); }

Compartment *Scene::compartment(uint32_t index) const
{
    return index < compartment_count() ? _state->compartments[index] : nullptr;
}

Actor *Scene::create_actor(const ActorDesc &desc)
{
    if (!desc.is_valid()) {
        _state->sdk.report(ERROR_INVALID_PARAMETER, SOURCE, ACTOR_DESC_LINE, "actor description is not valid");
        return nullptr;
    }
    auto *actor = new Actor(*this, desc);
    // The serial has to be set before add_to_world, because entering the broadphase can run the
    // pair filter at once, and that builds its keys from serials.
    actor->state().serial = _state->next_serial++;
    _state->actors.add(actor);
    _state->movers_stale = true;
    actor->state().add_to_world();
    return actor;
}

void Scene::release_actor(Actor &actor)
{
    State &s = *_state;
    // An actor this scene does not hold is ignored before its state is touched.
    if (!s.actors.contains(&actor))
        return;
    // Joints let go of its body while it is still there; those of the actor
    // take themselves off its list as they do.
    for (size_t i = 0; i < s.release_listeners.size(); ++i)
        s.release_listeners[i]->on_actor_release(actor);
    Actor::State &a = actor.state();
    // Walks a copy, because a listener that takes itself off the actor's list during the call
    // would invalidate iterators into the original.
    for (const std::vector<ActorReleaseListener *> own = a.release_listeners; ActorReleaseListener *listener : own)
        listener->on_actor_release(actor);
    for (Cloth *cloth : s.cloths)
        cloth->state().forget(actor.bullet_body());
    // Bullet holds raw pointers to the body, so it has to leave the world before the actor is
    // deleted at the end.
    a.remove_from_world();
    // Serials never come back: the entries would only pile up.
    for (Actor *partner : a.flagged_partners) {
        s.actor_pair_flags.erase(pair_key(a.serial, partner->state().serial));
        // An actor flagged with itself is in its own list. Erasing it there would change the
        // vector this loop is walking, so that case is skipped.
        if (partner != &actor)
            erase_one(partner->state().flagged_partners, &actor);
    }
    s.actors.remove(&actor);
    // The cached movers still hold this actor's body pointer; the mark forces a rebuild before
    // they are next read.
    s.movers_stale = true;
    delete &actor;
}

uint32_t Scene::actor_count() const { return uint32_t(_state->actors.size()); }
Actor *const *Scene::actors() const { return _state->actors.data(); }

Cloth *Scene::create_cloth(const ClothDesc &desc)
{
    _state->cloths.push_back(new Cloth(*this, desc));
    return _state->cloths.back();
}

void Scene::release_cloth(Cloth &cloth)
{
    auto &cloths = _state->cloths;
    if (std::find(cloths.begin(), cloths.end(), &cloth) == cloths.end())
        return;
    erase_one(cloths, &cloth);
    delete &cloth;
}

uint32_t Scene::cloth_count() const { return uint32_t(_state->cloths.size()); }
Cloth *const *Scene::cloths() const { return _state->cloths.data(); }

bool MaterialDesc::is_valid() const
{
    // NaN fails these comparisons. Friction may be above 1, but restitution may not.
    return dynamic_friction >= 0.0f && static_friction >= 0.0f && restitution >= 0.0f && restitution <= 1.0f &&
           dynamic_friction_v >= 0.0f && static_friction_v >= 0.0f;
}

Material *Scene::create_material(const MaterialDesc &desc)
{
    if (!desc.is_valid()) {
        _state->sdk.report(ERROR_INVALID_PARAMETER, SOURCE, MATERIAL_DESC_LINE, "material description is not valid");
        return nullptr;
    }
    // The search starts at slot 1, so slot 0 is not handed out again; for the very first material
    // the list is empty, the search ends at once, and the index is 0.
    auto &materials = _state->materials;
    // a released index is used again; 0 stays the default
    auto slot = std::find(materials.begin() + std::min<size_t>(1, materials.size()), materials.end(), nullptr);
    // Indexes are 16 bits wide: at 65536 entries, 0 to 65535 are all taken and only a released
    // slot can serve.
    if (slot == materials.end() && materials.size() > 0xffff) {
        _state->sdk.report(ERROR_OUT_OF_MEMORY, SOURCE, MATERIAL_INDEX_LINE, "no material index left");
        return nullptr;
    }
    // Worked out before push_back, which may move the vector's storage and invalidate slot.
    uint16_t index = uint16_t(slot - materials.begin());
    auto *material = new Material(*this, index, desc);
    if (slot == materials.end())
        materials.push_back(material);
    else
        *slot = material;
    _state->refresh_materials(); // a reused index may have shapes waiting
    return material;
}

void Scene::release_material(Material &material)
{
    // Comparing the slot with the material itself also turns away one that belongs to another
    // scene but has the same index.
    if (material.index() == 0 || material_from_index(material.index()) != &material)
        return; // the default material stays
    // The slot is emptied rather than erased, so other materials keep their indexes. It has to be
    // empty before the refresh, so that look-ups made then do not reach the deleted material.
    _state->materials[material.index()] = nullptr;
    delete &material;
    _state->refresh_materials();
}

void Scene::State::refresh_materials()
{
    // Bodies of one-material actors carry copies of friction and restitution, which
    // material_values reads without a look-up. A change to a material does not reach them until
    // they are refreshed.
    actors.for_each([](Actor *actor) { actor->state().refresh_material(); });
}

void Material::load_from_desc(const MaterialDesc &desc)
{
    _desc = desc;
    _scene.state().refresh_materials();
}

void Material::set_dynamic_friction(float f)
{
    _desc.dynamic_friction = f;
    _scene.state().refresh_materials();
}

// Bullet has one friction: nothing it reads changes
void Material::set_static_friction(float f) { _desc.static_friction = f; }

void Material::set_restitution(float r)
{
    _desc.restitution = r;
    _scene.state().refresh_materials();
}

Material *Scene::material_from_index(uint16_t index) const
{
    return index < _state->materials.size() ? _state->materials[index] : nullptr;
}

uint32_t Scene::material_count() const
{
    // Counts filled slots only, so it is no upper bound for indexes: with 0, 1 and 2 made and 1
    // released the count is 2, yet index 2 is still in use.
    return uint32_t(std::count_if(_state->materials.begin(), _state->materials.end(), [](Material *m) { return m; }));
}

void Scene::set_group_collision_flag(uint16_t group1, uint16_t group2, bool enable)
{
    if (group1 >= 32 || group2 >= 32)
        return;
    uint32_t *g = _state->group_collision;
    if (enable) {
        // Word i holds the groups that group i meets. For groups 3 and 5, this sets bit 5 of word
        // 3 and the next line sets bit 3 of word 5.
        g[group1] |= 1u << group2;
        g[group2] |= 1u << group1; // either order asks the same
    } else {
        g[group1] &= ~(1u << group2);
        g[group2] &= ~(1u << group1);
    }
    // Pairs already in the cache are not filtered again by themselves, so without this a group
    // just switched off would go on colliding.
    _state->refilter_all();
}

bool Scene::group_collision_flag(uint16_t group1, uint16_t group2) const
{
    // The range checks come first and guard both the array index and the shift; a group of 32 or
    // more gives false.
    return group1 < 32 && group2 < 32 && (_state->group_collision[group1] >> group2 & 1u);
}

void Scene::set_actor_pair_flags(Actor &a, Actor &b, uint32_t contact_pair_flags)
{
    uint64_t key = pair_key(a.state().serial, b.state().serial);
    std::vector<Actor *> &partners_of_a = a.state().flagged_partners, &partners_of_b = b.state().flagged_partners;
    if (contact_pair_flags) {
        // The second member is true only for a new key, so changing the flags of a known pair does
        // not list the partners twice. The partner lists let release_actor find an actor's entries
        // without searching the whole map.
        if (_state->actor_pair_flags.insert_or_assign(key, contact_pair_flags).second) {
            partners_of_a.push_back(&b);
            if (&a != &b)
                partners_of_b.push_back(&a);
        }
    } else if (_state->actor_pair_flags.erase(key) != 0) {
        erase_one(partners_of_a, &b);
        if (&a != &b)
            erase_one(partners_of_b, &a);
    }
    // b's pairs with a are a's pairs too
    a.state().refilter();
}

uint32_t Scene::actor_pair_flags(Actor &a, Actor &b) const
{
    auto it = _state->actor_pair_flags.find(pair_key(a.state().serial, b.state().serial));
    return it == _state->actor_pair_flags.end() ? 0 : it->second;
}

void Scene::set_actor_group_pair_flags(uint16_t group1, uint16_t group2, uint32_t flags)
{
    uint32_t key = group_pair_key(group1, group2);
    // Zero flags erase the entry, which reads back as 0 all the same. No refilter is needed, since
    // the pair filter does not read these flags; find_new_touches looks them up when a touch
    // begins.
    if (flags)
        _state->actor_group_pair_flags[key] = flags;
    else
        _state->actor_group_pair_flags.erase(key);
}

uint32_t Scene::actor_group_pair_flags(uint16_t group1, uint16_t group2) const
{
    auto it = _state->actor_group_pair_flags.find(group_pair_key(group1, group2));
    return it == _state->actor_group_pair_flags.end() ? 0 : it->second;
}

void Scene::set_filter_ops(FilterOp op0, FilterOp op1, FilterOp op2)
{
    _state->filter_ops[0] = op0;
    _state->filter_ops[1] = op1;
    _state->filter_ops[2] = op2;
    _state->refilter_all();
}

void Scene::set_filter_bool(bool flag)
{
    _state->filter_bool = flag;
    _state->refilter_all();
}

void Scene::set_filter_constant0(const GroupsMask &mask)
{
    _state->filter_constant[0] = mask;
    _state->refilter_all();
}

void Scene::set_filter_constant1(const GroupsMask &mask)
{
    _state->filter_constant[1] = mask;
    _state->refilter_all();
}

bool Scene::filter_bool() const { return _state->filter_bool; }

bool Scene::shapes_may_touch(const Shape &a, const Shape &b) const
{
    // Actors get past the broadphase when one pair of their shapes may meet, so this decides for
    // each child pair whether that pair does.
    if (!a.state().collides() || !b.state().collides())
        return false;
    if ((a.flags() | b.flags()) & SHAPE_DISABLE_COLLISION)
        return false;
    return _state->filters_pass({a.group(), a.groups_mask()}, {b.group(), b.groups_mask()});
}

bool Cloth::State::may_touch(const Shape &shape) const
{
    if ((desc.flags & CLOTH_DISABLE_COLLISION) || !shape.state().collides() || (shape.flags() & SHAPE_DISABLE_COLLISION))
        return false;
    // The cloth goes first, so its mask meets the first filter operation and constant, and the
    // shape's mask the second.
    return scene.state().filters_pass({desc.collision_group, desc.groups_mask}, {shape.group(), shape.groups_mask()});
}

bool Scene::State::filters_pass(const ShapeFilter &a, const ShapeFilter &b) const
{
    // Both groups have to be below 32, as one picks the word and the other the bit in it.
    return (group_collision[a.group] >> b.group & 1u) && masks_pass(a.mask, b.mask);
}

bool Scene::State::masks_pass(const GroupsMask &a, const GroupsMask &b) const
{
    // With all three operations AND, constants with word 0 all ones, and masks whose word 0 is 6
    // and 3, left is 6, right is 3 and the last step leaves 2. A bit is set, so the pair passes if
    // filter_bool is true and fails if it is false.
    GroupsMask left = combine(filter_ops[0], a, filter_constant[0]);
    GroupsMask right = combine(filter_ops[1], b, filter_constant[1]);
    return any_bit(combine(filter_ops[2], left, right)) == filter_bool;
}

bool Scene::State::actors_may_touch(const Actor &a, const Actor &b) const
{
    const Actor::State &sa = a.state();
    const Actor::State &sb = b.state();
    // static and kinematic bodies never meet each other, nor an actor itself
    if (&a == &b || !(sa.moves() || sb.moves()))
        return false;
    if ((sa.actor_flags | sb.actor_flags) & ACTOR_DISABLE_COLLISION)
        return false;
    if (!actor_pair_flags.empty()) { // most scenes have none: no hash look-up
        auto it = actor_pair_flags.find(pair_key(sa.serial, sb.serial));
        if (it != actor_pair_flags.end() && (it->second & CONTACT_IGNORE_PAIR))
            return false;
    }
    // One passing combination is enough to keep the pair, and the shapes are judged singly later.
    // An actor with no filters meets nothing.
    for (const ShapeFilter &x : sa.filters)
        for (const ShapeFilter &y : sb.filters)
            if (filters_pass(x, y))
                return true;
    return false;
}

void Scene::State::refilter_all()
{
    actors.for_each([](Actor *actor) { actor->state().refilter(); });
}

void Scene::add_step_listener(StepListener &listener) { _state->step_listeners.add(&listener); }
void Scene::remove_step_listener(StepListener &listener) { _state->step_listeners.remove(&listener); }
// Listeners are not owned: a listener has to be removed before it is destroyed.
void Scene::add_actor_release_listener(ActorReleaseListener &listener) { _state->release_listeners.push_back(&listener); }
void Scene::remove_actor_release_listener(ActorReleaseListener &listener)
{
    erase_one(_state->release_listeners, &listener);
}
void Scene::add_actor_release_listener(Actor &actor, ActorReleaseListener &listener)
{
    std::vector<ActorReleaseListener *> &own = actor.state().release_listeners;
    // Added once however often it is asked for, because remove_actor_release_listener takes out a
    // single entry.
    if (std::find(own.begin(), own.end(), &listener) == own.end())
        own.push_back(&listener);
}
void Scene::remove_actor_release_listener(Actor &actor, ActorReleaseListener &listener)
{
    erase_one(actor.state().release_listeners, &listener);
}

void Scene::queue_joint_break(Joint &joint, void (*release)(Joint &))
{
    // The queue holds a plain pointer, not a handle, so a joint destroyed before delivery has to
    // be taken out with cancel_joint_break.
    _state->breaks.push_back({&joint, release});
}

void Scene::cancel_joint_break(Joint &joint)
{
    // Drops all entries queued for the joint, not just the first.
    std::erase_if(_state->breaks, [&joint](const QueuedBreak &b) { return b.joint == &joint; });
}

UserNotify *Scene::user_notify() const { return _state->desc.user_notify; }
// Changes the scene's copy of the description. deliver reads it once at its start, so a change
// made inside a callback counts from the next delivery.
void Scene::set_user_notify(UserNotify *notify) { _state->desc.user_notify = notify; }
UserContactReport *Scene::user_contact_report() const { return _state->desc.user_contact_report; }
void Scene::set_user_contact_report(UserContactReport *report) { _state->desc.user_contact_report = report; }

} // namespace vko::px
