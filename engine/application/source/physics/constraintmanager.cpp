/*
 * Keeps constraints in a table of reusable slots and turns an enabled one into a live joint in the
 * scene when its bodies allow it. add, enable, refresh and recreate lead to State::create, which
 * fills in the constraint's joint description, makes the joint and puts the description back as it
 * was; the ways of switching off lead to State::release. Both end a running simulation step before
 * they touch the scene. set_parameter changes the stored constraint and retunes a live joint.
 * Entries hold bare body pointers, so a body must pass through forget_body before it dies, and
 * by_body finds the constraints concerned.
 */
#include "physics/constraintmanager.h"

#include "physics/physicsqueue.h"
#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "veskox/math/quaternion.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vko {

namespace {

// The check every id-taking call makes, with the lines its report names
// (kept as the stored logs and scripts know them).
constexpr const char *SOURCE = "physics/constraintmanager";
// The text goes into the report word for word and is not the condition itself: State::at compares
// with the table's size and also refuses an id whose slot is free.
constexpr const char *ID_CHECK = "id>=0 && id<_constraints.capacity()";
enum CheckLine : int {
    LINE_REMOVE = 945,
    LINE_CREATE = 957,
    LINE_IN_SCENE = 971,
    LINE_RELEASE = 978,
    LINE_REFRESH = 992,
    LINE_ENABLE = 1013,
    LINE_IS_ENABLED = 1023,
    LINE_NAME = 1030,
    LINE_DISABLE = 1037,
    LINE_SET_PARAMETER = 1061,
};

constexpr float DEGREES = 0.017453292f;

px::Vec3 to_px(const Vector3 &v) { return {v.x, v.y, v.z}; }

// enabled is what callers asked for, joint is what the scene holds. Between calls a joint implies
// enabled, but an enabled entry can lack a joint, as when a body has no actor or neither side can
// move. Dropping an Entry does not release its joint; px::release_joint has to be called first.
struct Entry {
    px::Joint *joint = nullptr;
    bool enabled = false;
    std::unique_ptr<Constraint> constraint;
};

// Decides which sides enter the joint as actors. A body that joins the world is left out even when
// it has an actor.
bool usable(const ConstraintBody *body) { return body && !body->joins_world() && body->constraint_actor(); }

// A side held by the world keeps its body's present place: the side's
// local vectors are taken through the body's pose into world space.
void fold_into_world(px::JointDesc &d, int side, const ConstraintBody &body)
{
    px::Actor *actor = body.constraint_actor();
    px::Pose pose;
    if (actor)
        pose = actor->global_pose();
    else {
        const Matrix4 m = body.world_matrix();
        for (int r = 0; r < 3; ++r) // our matrices keep axes in rows, the layer's in columns
            pose.M.row[r] = {m.m[0][r], m.m[1][r], m.m[2][r]};
        pose.t = to_px(m.translation() * 0.01f);
    }
    // The anchor is a point and takes the whole pose; axis and normal are directions and take its
    // rotation alone. With no rotation and a translation of (5, 0, 0), an anchor at (1, 0, 0)
    // becomes (6, 0, 0) and the axis stays as it was.
    d.local_anchor[side] = pose * d.local_anchor[side];
    d.local_axis[side] = pose.M * d.local_axis[side];
    d.local_normal[side] = pose.M * d.local_normal[side];
}

} // namespace

struct ConstraintManager::State {
    px::Scene &scene;
    std::function<void()> fetch_results;
    std::vector<Entry> entries;
    std::vector<int32_t> slots; // 1 used; a free slot holds the negated next free index
    int32_t head = 0;
    // The constraints that point at each body, so that a body that goes
    // finds its own without a walk over everybody's.
    std::unordered_map<const ConstraintBody *, std::vector<int>> by_body;

    // The bodies of a constraint, each once.
    template <class F> static void each_body(const Constraint &c, F f)
    {
        if (c.body_a)
            f(c.body_a);
        // One body on both sides must count once, or the id would stand twice in that body's list.
        if (c.body_b && c.body_b != c.body_a)
            f(c.body_b);
    }

    void note_bodies(int id)
    {
        each_body(*entries[id].constraint, [&](const ConstraintBody *body) { by_body[body].push_back(id); });
    }

    // Reads the body pointers from the constraint, so it has to run before the entry is emptied. A
    // body that loses its last constraint loses its key as well, and the map keeps no address
    // without constraints.
    void drop_bodies(int id)
    {
        each_body(*entries[id].constraint, [&](const ConstraintBody *body) {
            auto it = by_body.find(body);
            if (it == by_body.end())
                return;
            std::erase(it->second, id);
            if (it->second.empty())
                by_body.erase(it);
        });
    }

    // A freed id fails like one out of range until its slot is given out again; from then on it
    // means the new constraint, so callers must drop an id once they remove it.
    Entry &at(int id, int line)
    {
        if (id < 0 || static_cast<size_t>(id) >= entries.size() || slots[id] != 1)
            raise_assertion(SOURCE, line, ID_CHECK, "");
        return entries[id];
    }

    // Takes the head of the free list, or grows the table when head equals its size, which marks
    // the list's end. With ids 0 to 2 in use head is 3; removing 1 and then 0 leaves slots[1] =
    // -3, slots[0] = -1 and head 0, so the next ids are 0, 1 and a new 3. Growing can move the
    // entries, so no Entry reference may be kept across this call.
    int allocate()
    {
        if (static_cast<size_t>(head) < entries.size()) {
            const int id = head;
            head = -slots[id];
            slots[id] = 1;
            return id;
        }
        entries.emplace_back();
        slots.push_back(1);
        return head++;
    }

    void fetch()
    {
        if (!scene.is_simulating())
            return;
        if (fetch_results)
            fetch_results();
        else
            scene.fetch_results(px::RIGID_BODY_FINISHED, true);
    }

    void create(int id);
    void release(Entry &e);
    void limit_planes(const Constraint &c, px::Joint &joint);
};

// When the sides do not allow a joint, returns with the entry still enabled, so that refresh can
// try again. An invalid description throws instead.
void ConstraintManager::State::create(int id)
{
    Entry &e = at(id, LINE_CREATE);
    if (e.joint) {
        WRN << "[ConstraintManager:enable]Trying to add already added constraint" << std::endl;
        return;
    }
    const Constraint &c = *e.constraint;
    if (!c.desc)
        return;
    ConstraintBody *bodies[2] = {c.body_a, c.body_b};
    bool dynamic = false;
    for (ConstraintBody *body : bodies) {
        if (body && !body->constraint_actor())
            return; // disabled: the next refresh tries again
        dynamic |= body && body->is_dynamic();
    }
    if (!dynamic) // nothing on either side can move: a joint would hold nothing
        return;
    if (bodies[0] && bodies[1] && bodies[0]->hardware() != bodies[1]->hardware()) {
        ERR << "[Constraints] Cannot create constraint between hardware and software body "
            << bodies[0]->body_name().c_str() << " " << bodies[1]->body_name().c_str() << std::endl;
        return;
    }
    px::JointDesc &d = *c.desc;
    // fold_into_world changes the description in place. Left that way, the next create would fold
    // it again: an anchor at 1 with the body at 5 would go to 6 and then to 11.
    struct { px::Vec3 anchor[2], axis[2], normal[2]; } kept; // the six local vectors, restored below
    for (int side = 0; side < 2; ++side)
        kept.anchor[side] = d.local_anchor[side], kept.axis[side] = d.local_axis[side],
        kept.normal[side] = d.local_normal[side];
    for (int side = 0; side < 2; ++side) {
        d.actor[side] = usable(bodies[side]) ? bodies[side]->constraint_actor() : nullptr; // null: held by the world
        if (bodies[side] && !d.actor[side])
            fold_into_world(d, side, *bodies[side]);
    }
    // Runs on the early return, before the throw and after the joint is made. It also clears the
    // actors, so the stored description keeps no pointer to an actor that may be gone by the next
    // create.
    auto restore = [&] {
        for (int side = 0; side < 2; ++side) {
            d.actor[side] = nullptr;
            d.local_anchor[side] = kept.anchor[side];
            d.local_axis[side] = kept.axis[side];
            d.local_normal[side] = kept.normal[side];
        }
    };
    if (!d.actor[0] && !d.actor[1]) // both sides held by the world
        return restore();
    if (!d.is_valid()) {
        restore();
        throw ErrorWithCStack(std::string("Invalid desc ") + c.name.c_str());
    }
    fetch(); // joints are made and released between a fetch and the next simulate only
    e.joint = px::create_joint(scene, d);
    restore();
    if (!e.joint)
        return;
    // The id travels in the pointer itself. Id 0 becomes a null pointer, so a null user_data does
    // not mean that the joint has no constraint.
    e.joint->user_data = reinterpret_cast<void *>(static_cast<intptr_t>(id));
    if (c.kind == idstring("prismatic") || c.kind == idstring("powered_prismatic"))
        limit_planes(c, *e.joint);
}

void ConstraintManager::State::limit_planes(const Constraint &c, px::Joint &joint)
{
    const px::Vec3 p = joint.global_anchor(), a = joint.global_axis();
    joint.set_limit_point(p, true);
    // With the anchor at height 5, an upward axis and limits of -50 and 50, the planes lie at 4.5
    // and 5.5 and the limit point can move between them.
    joint.add_limit_plane(-a, p + a * (c.max_limit * 0.01f)); // planes facing each other: the slide between them
    joint.add_limit_plane(a, p + a * (c.min_limit * 0.01f));
}

// Leaves enabled alone: callers that switch the constraint off clear it themselves, and recreate
// needs it to stay. The null pointer at the end is what lets a later create get past its test for
// an existing joint.
void ConstraintManager::State::release(Entry &e)
{
    if (!e.joint) {
        WRN << "[ConstraintManager:enable]Trying to disable constraint not added" << std::endl;
        return;
    }
    fetch();
    px::release_joint(*e.joint);
    e.joint = nullptr;
}

ConstraintManager::ConstraintManager(px::Scene &scene, std::function<void()> fetch)
    : _s(std::make_unique<State>(State{scene, std::move(fetch), {}, {}, 0, {}}))
{
    publish_instance();
}

ConstraintManager::~ConstraintManager()
{
    // Withdrawn first, so that instance() no longer leads to a manager whose table is being
    // emptied. The scene is held by reference and must still be alive here.
    withdraw_instance();
    clear();
}

int ConstraintManager::add(std::unique_ptr<Constraint> constraint, bool enabled)
{
    const int id = _s->allocate();
    _s->entries[id] = {nullptr, enabled, std::move(constraint)};
    // Noted for a disabled constraint too, because forget_body has to clear its pointers as well.
    _s->note_bodies(id);
    if (enabled)
        _s->create(id);
    return id;
}

void ConstraintManager::remove(int id)
{
    Entry &e = _s->at(id, LINE_REMOVE);
    if (e.joint)
        _s->release(e);
    _s->drop_bodies(id);
    e = Entry{};
    _s->slots[id] = -_s->head; // the freed id is the next one given out
    _s->head = id;
}

void ConstraintManager::enable(int id)
{
    Entry &e = _s->at(id, LINE_ENABLE);
    if (e.enabled)
        return;
    e.enabled = true;
    _s->create(id);
}

void ConstraintManager::disable(int id)
{
    Entry &e = _s->at(id, LINE_DISABLE);
    if (!e.enabled)
        return;
    e.enabled = false;
    if (e.joint)
        _s->release(e);
}

bool ConstraintManager::is_enabled(int id) const { return _s->at(id, LINE_IS_ENABLED).enabled; }
bool ConstraintManager::in_scene(int id) const { return _s->at(id, LINE_IN_SCENE).joint != nullptr; }
idstring ConstraintManager::name(int id) const { return _s->at(id, LINE_NAME).constraint->kind; }
const Constraint &ConstraintManager::constraint(int id) const { return *_s->at(id, LINE_NAME).constraint; }
px::Joint *ConstraintManager::joint(int id) const { return _s->at(id, LINE_IN_SCENE).joint; }

// Compares what the entry should have with what it has, so a repeated call changes nothing. create
// may still decline a wanted joint, for instance when neither side is dynamic.
void ConstraintManager::refresh(int id)
{
    Entry &e = _s->at(id, LINE_REFRESH);
    bool wanted = e.enabled;
    for (const ConstraintBody *body : {e.constraint->body_a, e.constraint->body_b}) // a disabled body has no actor
        wanted = wanted && (!body || body->constraint_actor());
    if (wanted && !e.joint)
        _s->create(id);
    else if (!wanted && e.joint)
        _s->release(e);
}

// An entry without a joint is left as it is, so this cannot switch a constraint on.
void ConstraintManager::recreate(int id)
{
    Entry &e = _s->at(id, LINE_RELEASE);
    if (!e.joint)
        return;
    _s->release(e);
    _s->create(id);
}

namespace {

// The drive change waits in the physics queue while the scene simulates.
void retune_wheel(const Constraint &c, px::Joint &joint)
{
    std::unique_ptr<px::JointDesc> saved = joint.save_to_desc();
    // The cast holds only while a wheel's joint is a D6 joint.
    auto &d = static_cast<px::D6JointDesc &>(*saved);
    d.twist_drive.force_limit = c.max_force;
    d.drive_angular_velocity = {-c.target_velocity, 0, 0};
    d.twist_drive.drive_type = c.target_velocity != 0 ? px::D6_DRIVE_VELOCITY : px::D6_DRIVE_POSITION;
    if (c.target_velocity == 0) {
        px::Actor *actors[2];
        joint.actors(&actors[0], &actors[1]);
        auto q_of = [](px::Actor *a) {
            const px::Quat q = a ? a->global_orientation_quat() : px::Quat{};
            return GQuat(q.x, q.y, q.z, q.w);
        };
        // A quarter turn about Y: sine and cosine of 45 degrees give (0, 0.7071, 0, 0.7071). It is
        // combined with the second actor's orientation relative to the first, so the position
        // drive aims at the place the wheel has now. For two actors turned alike the relative part
        // is the identity and the target is this quarter turn.
        const GQuat t(0, std::sin(3.1415927f / 4), 0, std::cos(3.1415927f / 4));
        const GQuat r = t * q_of(actors[0]).conjugate() * q_of(actors[1]);
        d.drive_orientation = {r.x, r.y, r.z, r.w};
    }
    PhysicsQueue::instance()->load_d6_desc(joint, d);
}

} // namespace

void ConstraintManager::set_parameter(int id, idstring parameter, float value)
{
    Entry &e = _s->at(id, LINE_SET_PARAMETER);
    Constraint &c = *e.constraint;
    const std::string_view kind = c.kind.c_str(), p = parameter.c_str();
    if (kind == "powered_hinge" && (p == "spring_constant" || p == "target_angle")) {
        // Tested before anything is stored, so a bad angle leaves the old one in force. A good one
        // is stored in radians: 90 becomes about 1.5708.
        if (p == "target_angle" && !std::isfinite(value))
            throw ErrorWithCStack(std::string("[ConstraintManager] Angle is not a number in constraint ") +
                                  c.name.c_str());
        (p == "spring_constant" ? c.spring_constant : c.target_angle) = p == "target_angle" ? value * DEGREES : value;
        if (e.joint) {
            px::SpringDesc spring = e.joint->spring();
            spring.spring = c.spring_constant;
            spring.target_value = c.target_angle; // the raw angle, not moved with the limits
            e.joint->set_spring(spring);
        }
    } else if (kind == "motor_hinge" && (p == "max_force" || p == "target_velocity")) {
        (p == "max_force" ? c.max_force : c.target_velocity) = value;
        if (e.joint) {
            px::MotorDesc motor = e.joint->motor();
            motor.max_force = c.max_force;
            motor.vel_target = c.target_velocity;
            e.joint->set_motor(motor);
        }
    } else if (kind == "wheel" && (p == "max_force" || p == "target_velocity")) {
        (p == "max_force" ? c.max_force : c.target_velocity) = value;
        if (e.joint)
            retune_wheel(c, *e.joint);
    } else if ((kind == "prismatic" || kind == "powered_prismatic") && (p == "min_limit" || p == "max_limit")) {
        (p == "min_limit" ? c.min_limit : c.max_limit) = value;
        if (e.joint) {
            // Without the purge the old planes would go on limiting the slide: after widening from
            // 50 to 80 it would still stop at 50.
            e.joint->purge_limit_planes();
            _s->limit_planes(c, *e.joint);
        }
    }
}

// Ids start from 0 again afterwards, so those handed out before are void.
void ConstraintManager::clear()
{
    for (Entry &e : _s->entries)
        if (e.joint) {
            _s->fetch();
            px::release_joint(*e.joint);
        }
    _s->entries.clear();
    _s->slots.clear();
    _s->by_body.clear();
    _s->head = 0;
}

bool ConstraintManager::joint_broken(px::Joint &joint)
{
    for (Entry &e : _s->entries)
        if (e.joint == &joint) {
            e.enabled = false; // stays off until enabled again
            _s->release(e);
            return true;
        }
    return false;
}

void ConstraintManager::forget_body(const ConstraintBody &body)
{
    auto found = _s->by_body.find(&body);
    if (found == _s->by_body.end())
        return;
    // The list is taken out of the map before the walk. The other body of a shared constraint
    // still lists the id, and remove or that body's own forget_body takes it from there.
    std::vector<int> ids = std::move(found->second);
    _s->by_body.erase(found);
    std::sort(ids.begin(), ids.end()); // released in the order of their ids, as a walk over all would
    for (const int id : ids) {
        Entry &e = _s->entries[id];
        Constraint *c = e.constraint.get();
        if (!c || (c->body_a != &body && c->body_b != &body))
            continue;
        if (e.joint)
            _s->release(e);
        e.enabled = false;
        c->desc.reset(); // never made again: the side that went must not become the world
        if (c->body_a == &body)
            c->body_a = nullptr;
        if (c->body_b == &body)
            c->body_b = nullptr;
    }
}

void ConstraintsInit::instantiate(const ConstraintScene *scene, const Matrix4 &model, Names &names) const
{
    ConstraintManager *manager = ConstraintManager::instance();
    VKO_ASSERT(manager != nullptr, "[ConstraintManager] no manager to add constraints to");
    for (const ConstraintTemplate &t : _templates) {
        std::unique_ptr<Constraint> c = make_constraint(t, scene, model);
        // Read before the call, since the move may empty c before the other argument is evaluated.
        const bool enabled = c->enabled;
        const int id = manager->add(std::move(c), enabled);
        if (id != -1)
            names.emplace_back(t.name, id);
    }
}

} // namespace vko
