/*
 * Turns constraint elements from data, or the arguments of a script, into joint descriptions for
 * the physics layer. ConstraintTemplate::from_node reads an element as raw text and degrees.
 * make_constraint then resolves names against the scene, moves vectors by the model matrix and
 * converts angles to radians. Last, build_joint_desc picks a description by the constraint's kind
 * and fills it through Sides, which moves world points and directions into the frames of the two
 * bodies. The script functions start from a default constraint, overwrite its fields and build the
 * description again.
 */
#include "physics/constraint.h"

#include "veskox/config/node.h"
#include "veskox/math/quaternion.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <strings.h>

namespace vko {

namespace {

// Degrees times this give radians: 90 becomes about 1.5708.
constexpr float DEGREES = 0.017453292f;
constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;

px::Vec3 to_px(const Vector3 &v) { return {v.x, v.y, v.z}; }

// The test is on the squared length, so vectors up to 0.001 long count as having no direction.
// Normalising them would divide by almost nothing.
Vector3 unit_or_z(const Vector3 &v)
{
    return v.length_squared() <= 1e-6f ? Vector3{0, 0, 1} : v.normalized();
}

// Takes its matrix by value, so the caller's matrix is not changed; rotation_of does the same.
Matrix4 inverse(Matrix4 m)
{
    m.invert();
    return m;
}

Matrix4 rotation_of(Matrix4 m)
{
    m.set_translation({0, 0, 0});
    return m;
}

// Builds the sides of one description from world points and directions.
class Sides {
public:
    Sides(const Constraint &c, px::JointDesc &d) : _d(d)
    {
        // The frames are read once, here, so the bodies and targets of the constraint must be set
        // before a Sides is made. Directions get their own matrix without the translation, as they
        // must not be shifted by where the body stands.
        for (int s = 0; s < 2; ++s) {
            _frame[s] = inverse(c.frame(s));
            _turn[s] = inverse(rotation_of(c.frame(s)));
        }
    }
    void anchor(int side, const Vector3 &world) // in the side's own frame, in metres
    {
        // For a body at x = 100 without rotation, the world point x = 150 is 50 cm away in its
        // frame and is stored as 0.5.
        _d.local_anchor[side] = to_px(_frame[side].transform_point(world) * 0.01f);
    }
    void anchors(const Vector3 &world) { anchor(0, world), anchor(1, world); }
    // Both sides get the same world axis and normal, each in its own frame, so the two halves of
    // the joint line up in the pose the constraint is made in.
    void axes(const Vector3 &axis, const Vector3 &normal)
    {
        for (int s = 0; s < 2; ++s) {
            _d.local_axis[s] = to_px(_turn[s].transform_vector(axis));
            _d.local_normal[s] = to_px(_turn[s].transform_vector(normal));
        }
    }
    void global_axis(const Vector3 &axis)
    {
        const Vector3 a = axis.normalized();
        // The joint needs some normal but no particular one; the cross product of two unit vectors
        // at right angles is again a unit vector, square to the axis.
        axes(a, cross(a, a.perpendicular().normalized()));
    }
    // Answers the limits brought into range.
    void limited_axis(const Vector3 &axis, float &low, float &high)
    {
        const Vector3 a = axis.normalized();
        Vector3 normal = a.perpendicular().normalized();
        // Changes low and high in place, and the caller must use the changed values: they belong
        // to the normal set below, not to the one the original limits were measured from.
        const float turn = normalise_limits(low, high);
        if (turn != 0.0f) { // the limits were shifted into the layer's range: the normal turns with them
            GQuat q;
            q.set_axis_angle(a, turn);
            Matrix4 m;
            q.to_matrix(m);
            normal = m.transform_vector(normal);
        }
        axes(a, normal);
    }
    void axis_with_normal(const Vector3 &axis, const Vector3 &normal)
    {
        const Vector3 a = axis.normalized();
        // With axis (0, 0, 1) and normal (1, 0, 1) the dot product is 1, and taking away (0, 0, 1)
        // leaves (1, 0, 0). A normal parallel to the axis would leave nothing to normalise.
        axes(a, (normal - a * dot(a, normal)).normalized()); // the given normal, made square to the axis
    }

private:
    px::JointDesc &_d;
    Matrix4 _frame[2], _turn[2];
};

void spherical(const Constraint &c, px::SphericalJointDesc &d, Sides &s, uint32_t flags)
{
    s.global_axis(c.twist_axis);
    d.swing_axis = {0, 0, 1};
    d.swing_limit.value = c.cone;
    d.twist_limit.low.value = c.twist_min;
    d.twist_limit.high.value = c.twist_max;
    d.flags = flags;
}

// Works on copies of the limits, since the constraint is const, and hands the shifted lower one
// back so that a powered hinge can move its target by the same amount.
void revolute_limits(const Constraint &c, px::RevoluteJointDesc &d, Sides &s, float &low)
{
    float high = c.max_angle;
    low = c.min_angle;
    s.limited_axis(c.axis, low, high);
    // Assigned, not added: further flags have to be set after this call, as the powered hinge
    // does.
    d.flags = px::REVOLUTE_LIMIT_ENABLED;
    d.limit.low = {low, c.min_restitution, 1.0f};
    d.limit.high = {high, c.max_restitution, 1.0f};
}

// Callers lock everything first and then release single motions, so this has to run before those
// assignments.
void locked_d6(px::D6JointDesc &d)
{
    d.x_motion = d.y_motion = d.z_motion = px::D6_MOTION_LOCKED;
    d.swing1_motion = d.swing2_motion = d.twist_motion = px::D6_MOTION_LOCKED;
}

// The swing limits share the one cone angle, and the three angular motions share the mode passed
// in; the linear motions are locked, so the bodies stay joined at the pivot.
void ragdoll_d6(const Constraint &c, px::D6JointDesc &d, Sides &s, px::D6Motion angular)
{
    s.global_axis(c.twist_axis);
    d.x_motion = d.y_motion = d.z_motion = px::D6_MOTION_LOCKED;
    d.swing1_motion = d.swing2_motion = d.twist_motion = angular;
    d.twist_limit.low.value = c.twist_min;
    d.twist_limit.high.value = c.twist_max;
    d.swing1_limit.value = d.swing2_limit.value = c.cone;
    d.drive_orientation = {};
}

// Both bodies are dereferenced, so neither may be null; the caller checks.
px::Quat wheel_orientation(const Constraint &c)
{
    GQuat qa, qb;
    qa.from_matrix(c.body_a->world_matrix());
    qb.from_matrix(c.body_b->world_matrix());
    // A quarter turn about y: a quaternion holds half the angle, hence the sine and cosine of 45
    // degrees.
    const GQuat q(0, std::sin(PI / 4), 0, std::cos(PI / 4));
    // The conjugate of a unit quaternion is its inverse, so the product holds the turn between the
    // two bodies. When both are turned alike it is the identity, and only the quarter turn
    // remains.
    const GQuat r = q * qa.conjugate() * qb;
    return {r.x, r.y, r.z, r.w};
}

// Answers null for a kind it does not know. The simpler joints return early; what is left is built
// as a D6 joint anchored at the pivot. Limits, springs and drives are set per kind, while breaking
// and collision are left to build_joint_desc.
std::unique_ptr<px::JointDesc> build_kind(const Constraint &c)
{
    const std::string_view kind = c.kind.c_str();
    if (kind == "ball_and_socket") {
        auto d = std::make_unique<px::SphericalJointDesc>();
        Sides(c, *d).anchors(c.pivot);
        return d;
    }
    if (kind == "hinge" || kind == "motor_hinge") {
        auto d = std::make_unique<px::RevoluteJointDesc>();
        Sides s(c, *d);
        s.anchors(c.pivot);
        s.global_axis(c.axis);
        if (kind == "motor_hinge")
        {
            d->motor = {c.target_velocity, c.max_force, c.free_spin};
            d->flags = px::REVOLUTE_MOTOR_ENABLED; // without it the motor would never drive
        }
        return d;
    }
    if (kind == "limited_hinge" || kind == "powered_hinge") {
        auto d = std::make_unique<px::RevoluteJointDesc>();
        Sides s(c, *d);
        s.anchors(c.pivot);
        float low = 0;
        revolute_limits(c, *d, s, low);
        if (kind == "powered_hinge") {
            d->flags |= px::REVOLUTE_SPRING_ENABLED;
            // The difference low - min_angle is what normalise_limits moved the range by. Limits
            // of 170 to 200 degrees become -180 to -150, and a target of 185 becomes -180 - 170 +
            // 185 = -165, still halfway between them.
            d->spring = {c.spring_constant, c.damping, low - c.min_angle + c.target_angle}; // moves with the limits
        }
        return d;
    }
    if (kind == "stiff_spring") {
        auto d = std::make_unique<px::DistanceJointDesc>();
        Sides s(c, *d);
        // Unlike the other joints, this one has a separate anchor on each side, and the distance
        // is measured between the two.
        s.anchor(0, c.pivot_a);
        s.anchor(1, c.pivot_b);
        // Held at the distance it was made at.
        d->max_distance = d->min_distance = (c.pivot_a - c.pivot_b).length() * 0.01f;
        // With both ends enabled at the same distance, the joint resists being pulled apart as
        // well as pushed together.
        d->flags = px::DISTANCE_MAX_ENABLED | px::DISTANCE_MIN_ENABLED;
        return d;
    }
    if (kind == "ragdoll" || kind == "powered_ragdoll") {
        auto d = std::make_unique<px::SphericalJointDesc>();
        Sides s(c, *d);
        s.anchors(c.pivot);
        if (kind == "ragdoll")
            spherical(c, *d, s, px::SPHERICAL_TWIST_LIMIT_ENABLED | px::SPHERICAL_SWING_LIMIT_ENABLED);
        else {
            spherical(c, *d, s, 15); // both limits and both springs
            d->swing_spring = d->twist_spring = {c.spring_constant, c.damping, 0};
        }
        return d;
    }
    if (kind == "prismatic") {
        auto d = std::make_unique<px::PrismaticJointDesc>();
        Sides s(c, *d);
        s.anchors(c.pivot);
        s.global_axis(c.axis);
        return d;
    }
    // Made before the kind is known to be one of the D6 kinds; for an unknown kind it is freed
    // again when null is returned.
    auto d = std::make_unique<px::D6JointDesc>();
    Sides s(c, *d);
    s.anchors(c.pivot);
    if (kind == "soft_powered_ragdoll") {
        ragdoll_d6(c, *d, s, px::D6_MOTION_FREE);
        // The limits get a stiffer spring than the drives: a spring_constant of 5 gives 5000 here
        // and 500 in the drives below. FLT_MAX leaves the drive force practically unbounded.
        d->twist_limit.low.spring = d->twist_limit.high.spring = c.spring_constant * 1000;
        d->swing1_limit.spring = d->swing2_limit.spring = c.spring_constant * 1000;
        d->swing_drive = d->twist_drive = {px::D6_DRIVE_POSITION, c.spring_constant * 100, c.damping * 100, FLT_MAX};
    } else if (kind == "friction_ragdoll") {
        ragdoll_d6(c, *d, s, px::D6_MOTION_LIMITED);
        // No spring, only damping: the drive slows the turning but does not pull the bodies back
        // to a pose.
        d->swing_drive = d->twist_drive = {px::D6_DRIVE_POSITION, 0, c.friction, FLT_MAX};
    } else if (kind == "fixed") {
        s.global_axis(c.axis);
        locked_d6(*d);
        // Also guards the divisions below. A projection of 2 gives 0.05 m and 0.0436 radians.
        if (c.projection > 0) {
            d->projection_mode = px::PROJECTION_POINT_MINDIST;
            d->projection_distance = 0.1f / c.projection; // 10 cm and 5 degrees, tighter as projection grows
            d->projection_angle = 0.0872f / c.projection;
        }
    } else if (kind == "powered_prismatic") {
        s.global_axis(c.axis);
        locked_d6(*d);
        // Frees the slide along the joint's x axis after everything has been locked; the order
        // matters.
        d->x_motion = px::D6_MOTION_FREE;
        d->x_drive = {px::D6_DRIVE_POSITION, c.spring_constant, c.damping, c.max_force};
        // Centimetres to metres: a target of 150 becomes 1.5.
        d->drive_position = {c.target_position * 0.01f, 0, 0};
    } else if (kind == "wheel") {
        // The cross product is square to both axes, so it can serve as the normal. It has no
        // length when twist_axis and axis are parallel, so they must differ in direction.
        s.axis_with_normal(c.twist_axis, cross(c.twist_axis, c.axis));
        locked_d6(*d);
        d->z_motion = px::D6_MOTION_LIMITED;
        d->twist_motion = px::D6_MOTION_FREE;
        d->linear_limit = {0, 0, c.spring_constant, c.friction};
        d->twist_drive = {px::D6_DRIVE_VELOCITY, FLT_MAX, 0, c.max_force};
        d->drive_angular_velocity = {-c.target_velocity, 0, 0};
        if (c.target_velocity == 0) { // no speed: the drive holds the wheel at its present turn
            d->twist_drive.drive_type = px::D6_DRIVE_POSITION;
            // With a side fixed to the world there is no second body to measure against, and the
            // drive keeps its default orientation.
            if (c.body_a && c.body_b)
                d->drive_orientation = wheel_orientation(c);
        }
    } else
        return nullptr;
    return d;
}

// Refuses infinities as well as NaN. make_constraint and make_limited_hinge call it first, so the
// angles they pass on to normalise_limits are finite.
void require_finite(idstring name, std::initializer_list<float> angles)
{
    for (float a : angles)
        if (!std::isfinite(a))
            throw ErrorWithCStack(std::string("[ConstraintManager] Angle is not a number in constraint ") +
                                  name.c_str());
}

// Script records start from the description defaults, with unit z axes.
std::unique_ptr<Constraint> scripted(idstring kind, idstring name, ConstraintBody *a, ConstraintBody *b)
{
    ConstraintTemplate t;
    t.kind = kind;
    t.name = name;
    // Without a scene no body or target is looked up, and the identity leaves vectors in world
    // space. The description made here comes from defaults and lacks the bodies, so callers have
    // to build it again after setting their fields.
    auto c = make_constraint(t, nullptr, Matrix4::identity());
    c->body_a = a;
    c->body_b = b;
    c->twist_axis = {0, 0, 1};
    return c;
}

// Kept as text because the value may name a scene object, which can be looked up only when the
// constraint is made.
void read_vector_text(const Node &node, const char *attribute, std::string &out)
{
    node.read_string(out, idstring(attribute));
}

// Nothing is converted here, and forces, distances and velocities are read through it too;
// make_constraint converts the angles.
void read_degrees(const Node &node, const char *attribute, float &out)
{
    node.read_float(out, idstring(attribute));
}

} // namespace

// Moves a range of radians, width kept up to one full turn, so that both ends lie within -pi to
// pi, and answers the turn the joint's normal needs. In degrees, 370 to 400 becomes 10 to 40 with
// no turn. 90 to 270 ends past 180, so it becomes -180 to 0 with a turn of -270.
float normalise_limits(float &low, float &high)
{
    // Whole turns first, so that huge values cannot keep the loops going.
    if (std::fabs(low) > 8 * TWO_PI) {
        // The remainder of fmod is the part below a full turn, so whole is a multiple of 2 pi. In
        // degrees, 3610 leaves 10 and whole is 3600. Both limits move together, which keeps the
        // width.
        const float whole = low - std::fmod(low, TWO_PI);
        low -= whole;
        high -= whole;
    }
    if (std::fabs(high - low) > 8 * TWO_PI)
        high = low + std::fmod(high - low, TWO_PI);
    while (low > PI)
        low -= TWO_PI, high -= TWO_PI;
    while (low < -PI)
        low += TWO_PI, high += TWO_PI;
    // A range given backwards is read as running on through the next turn: 100 to -100 degrees
    // becomes 100 to 260.
    while (high < low)
        high += TWO_PI;
    while (high > low + TWO_PI)
        high -= TWO_PI;
    // low is at least -pi and high is not below low, so only the upper end can still be out of
    // range.
    if (high <= PI) // both within -pi to pi: the layer takes them as they are
        return 0.0f;
    // Shifted to start at -pi; the caller turns the joint's normal by as much.
    const float turn = -PI - low;
    // Needs the old low, so it must come before low is overwritten. The width is at most 2 pi,
    // which keeps the new high at or below pi.
    high = high - low - PI;
    low = -PI;
    return turn;
}

void ConstraintParameters::read(const Node &node)
{
    node.read_bool(enable, idstring("enable"));
    node.read_idstring(body_a, idstring("body_a"));
    node.read_idstring(body_b, idstring("body_b"));
    node.read_idstring(target_a, idstring("target_a"));
    node.read_idstring(target_b, idstring("target_b"));
    // Each row pairs an attribute with the member it fills, so a new vector or number needs only a
    // row in its table.
    const struct { const char *name; std::string ConstraintParameters::*field; } vectors[] = {
        {"pivot", &ConstraintParameters::pivot}, {"pivot_a", &ConstraintParameters::pivot_a},
        {"pivot_b", &ConstraintParameters::pivot_b}, {"axis", &ConstraintParameters::axis},
        {"twist_axis", &ConstraintParameters::twist_axis}, {"plane_axis", &ConstraintParameters::plane_axis},
    };
    for (const auto &v : vectors)
        read_vector_text(node, v.name, this->*v.field);
    const struct { const char *name; float ConstraintParameters::*field; } floats[] = {
        {"twist_min", &ConstraintParameters::twist_min}, {"twist_max", &ConstraintParameters::twist_max},
        {"plane_min", &ConstraintParameters::plane_min}, {"plane_max", &ConstraintParameters::plane_max},
        {"cone", &ConstraintParameters::cone}, {"friction", &ConstraintParameters::friction},
        {"min_limit", &ConstraintParameters::min_limit}, {"max_limit", &ConstraintParameters::max_limit},
        {"min_restitution", &ConstraintParameters::min_restitution},
        {"max_restitution", &ConstraintParameters::max_restitution},
        {"min_angle", &ConstraintParameters::min_angle}, {"max_angle", &ConstraintParameters::max_angle},
        {"spring_constant", &ConstraintParameters::spring_constant},
        {"max_force", &ConstraintParameters::max_force}, {"target_angle", &ConstraintParameters::target_angle},
        {"damping", &ConstraintParameters::damping}, {"target_position", &ConstraintParameters::target_position},
        {"target_velocity", &ConstraintParameters::target_velocity},
        {"breaking_threshold", &ConstraintParameters::breaking_threshold},
        {"projection", &ConstraintParameters::projection},
    };
    for (const auto &f : floats)
        read_degrees(node, f.name, this->*f.field);
    node.read_bool(free_spin, idstring("free_spin"));
    node.read_bool(internal_collision, idstring("internal_collision"));
}

ConstraintTemplate ConstraintTemplate::from_node(const Node &element)
{
    ConstraintTemplate t;
    // The element's name is the kind that build_kind compares; it is not checked here.
    t.kind = element.name();
    element.read_idstring(t.name, idstring("name"));
    // The element is read before its children, and all go into the same parameters. This relies on
    // an absent attribute leaving its value alone; among children that repeat an attribute, the
    // last one wins.
    t.p.read(element);
    for (const Node &child : element.children())
        t.p.read(child); // a child's attribute overrides the element's
    return t;
}

// Understands "vector:1 0 0" with plain numbers, and "xaxis:", "yaxis:", "zaxis:" or "position:"
// followed by an object's name. On false the output is untouched, so callers can put a default in
// it first.
bool read_vector_attribute(const std::string &text, const ConstraintScene *scene, Vector3 &out)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string prefix = text.substr(0, colon), rest = text.substr(colon + 1);
    if (prefix == "vector") {
        // A number that does not parse leaves its component as it was: "vector:1 2" sets x and y
        // and keeps z.
        std::sscanf(rest.c_str(), "%f %f %f", &out.x, &out.y, &out.z);
        return true;
    }
    // Rows 0 to 2 of a world matrix are its axes and row 3 its position. The position prefix is
    // matched without regard to case, the axis prefixes exactly.
    int row = prefix == "xaxis" ? 0 : prefix == "yaxis" ? 1 : prefix == "zaxis" ? 2 : -1;
    if (strcasecmp(prefix.c_str(), "position") == 0)
        row = 3;
    if (row < 0)
        return false;
    const Object3D *object = scene ? scene->find_object(idstring(rest.c_str())) : nullptr;
    if (!object) {
        ERR << "[SceneModelLoader:object]Cant find object \"" << rest << "\"" << std::endl;
        return false;
    }
    out = object->world_matrix().row(row);
    return true;
}

Matrix4 Constraint::frame(int side) const
{
    const Object3D *target = side == 0 ? target_a : target_b;
    const ConstraintBody *body = side == 0 ? body_a : body_b;
    // A target object takes precedence over the body, so a joint can be framed by an object while
    // still holding the body. With neither, the side belongs to the world and its frame is the
    // identity.
    if (target)
        return target->world_matrix();
    return body ? body->world_matrix() : Matrix4::identity();
}

namespace {

ConstraintBody *find_side(idstring name, const ConstraintScene *scene)
{
    // A null body stands for the world, so being asked for the world or having no scene is no
    // error. A name that is not found ends in the same null, but is logged.
    if (!scene || name == idstring("@world"))
        return nullptr;
    if (ConstraintBody *body = scene->find_body(name))
        return body;
    ERR << "[ConstraintManager] Cannot find body " << name.c_str() << " in unit " << scene->unit_name().c_str()
        << " to make constraint. Using @world instead." << std::endl;
    return nullptr;
}

const Object3D *find_target(idstring name, const ConstraintScene *scene)
{
    // Targets are optional, so a name that was never set passes without a message.
    if (name == idstring() || !scene)
        return nullptr;
    if (const Object3D *object = scene->find_object(name))
        return object;
    ERR << "[ConstraintManager] Cannot find target object " << name.c_str() << " to make constraint." << std::endl;
    return nullptr;
}

// The fallback is passed by value and doubles as the output. The answer of the read can be
// ignored, since a failed read leaves the fallback in place.
Vector3 vector_of(const std::string &text, Vector3 fallback, const ConstraintScene *scene)
{
    if (!text.empty())
        read_vector_attribute(text, scene, fallback);
    return fallback;
}

} // namespace

std::unique_ptr<Constraint> make_constraint(const ConstraintTemplate &t, const ConstraintScene *scene,
                                            const Matrix4 &model)
{
    const ConstraintParameters &p = t.p;
    // Checked before any scene lookup, so a bad angle raises without logging about bodies or
    // objects first.
    require_finite(t.name, {p.twist_min, p.twist_max, p.plane_min, p.plane_max, p.cone, p.min_angle, p.max_angle,
                            p.target_angle});
    auto c = std::make_unique<Constraint>();
    c->kind = t.kind;
    c->name = t.name;
    c->enabled = p.enable;
    c->body_a = find_side(p.body_a, scene);
    c->body_b = find_side(p.body_b, scene);
    c->target_a = find_target(p.target_a, scene);
    c->target_b = find_target(p.target_b, scene);
    // Pivots are points and take the model's translation; the axes below are directions and are
    // made unit length before the model turns them. Should the model scale them, Sides normalises
    // the axis again.
    c->pivot = model.transform_point(vector_of(p.pivot, {}, scene));
    c->pivot_a = model.transform_point(vector_of(p.pivot_a, {}, scene));
    c->pivot_b = model.transform_point(vector_of(p.pivot_b, {}, scene));
    c->axis = model.transform_vector(unit_or_z(vector_of(p.axis, {0, 0, 1}, scene)));
    c->twist_axis = model.transform_vector(unit_or_z(vector_of(p.twist_axis, {0, 1, 0}, scene)));
    c->plane_axis = model.transform_vector(unit_or_z(vector_of(p.plane_axis, {0, 0, 1}, scene)));
    c->twist_min = p.twist_min * DEGREES, c->twist_max = p.twist_max * DEGREES;
    c->plane_min = p.plane_min * DEGREES, c->plane_max = p.plane_max * DEGREES;
    c->cone = p.cone * DEGREES;
    c->friction = p.friction, c->min_limit = p.min_limit, c->max_limit = p.max_limit;
    c->min_restitution = p.min_restitution, c->max_restitution = p.max_restitution;
    c->min_angle = p.min_angle * DEGREES, c->max_angle = p.max_angle * DEGREES;
    c->spring_constant = p.spring_constant, c->max_force = p.max_force;
    c->target_angle = p.target_angle * DEGREES;
    c->damping = p.damping, c->target_position = p.target_position, c->target_velocity = p.target_velocity;
    c->free_spin = p.free_spin;
    c->breaking_threshold = p.breaking_threshold;
    c->internal_collision = p.internal_collision;
    c->projection = p.projection;
    // Must stay last, as it reads the bodies, targets, vectors and angles set above. For an
    // unknown kind the description is null and the constraint is still returned.
    c->desc = build_joint_desc(*c);
    return c;
}

std::unique_ptr<px::JointDesc> build_joint_desc(const Constraint &c)
{
    std::unique_ptr<px::JointDesc> d = build_kind(c);
    if (!d)
        return nullptr;
    // The one threshold serves as the limit for both force and torque.
    if (c.breaking_threshold > 0) // none given: the joint never breaks
        d->max_force = d->max_torque = c.breaking_threshold;
    if (c.internal_collision)
        d->joint_flags |= px::JOINT_COLLISION_ENABLED;
    return d;
}

// A limited hinge needs exactly its 8 arguments. A ball and socket needs at least 3 and may have
// more, because its pivots can be left out.
void check_scripted_constraint(idstring kind, int argument_count)
{
    if (kind == idstring("limited_hinge")) {
        if (argument_count != 8)
            throw ArgumentError("[ConstraintManager] Need 8 arguments to make a limited hinge.");
    } else if (kind == idstring("ball_and_socket")) {
        if (argument_count < 3)
            throw ArgumentError("[ConstraintManager] Need 3 arguments to make a ball and socket constraint.");
    } else
        throw ArgumentError("[ConstraintManager] Can only script create limited hinge or ball_and_socket.");
}

std::unique_ptr<Constraint> make_limited_hinge(idstring name, ConstraintBody *a, ConstraintBody *b,
                                               const Vector3 &pivot, const Vector3 &axis, float min_degrees,
                                               float max_degrees, float friction)
{
    // Checked in degrees, before anything is made; the conversion below cannot turn a finite angle
    // into an infinite one.
    require_finite(name, {min_degrees, max_degrees});
    auto c = scripted(idstring("limited_hinge"), name, a, b);
    c->pivot = pivot;
    c->axis = axis.normalized();
    c->min_angle = min_degrees * DEGREES;
    c->max_angle = max_degrees * DEGREES;
    c->friction = friction; // kept; a hinge has no friction
    // Replaces the description that scripted had built from the defaults; without this the hinge
    // would ignore the bodies, pivot, axis and limits set above.
    c->desc = build_joint_desc(*c);
    return c;
}

std::unique_ptr<Constraint> make_ball_and_socket(idstring name, ConstraintBody *a, ConstraintBody *b,
                                                 const Vector3 *pivot_a, const Vector3 *pivot_b)
{
    auto c = scripted(idstring("ball_and_socket"), name, a, b);
    if (pivot_a)
        c->pivot = c->pivot_a = *pivot_a; // the joint needs an anchor; pivot A is the one a script gives
    if (pivot_b)
        c->pivot_b = *pivot_b;
    // Built again for the same reason as in make_limited_hinge. Both sides are anchored at pivot,
    // so pivot_b is stored but does not move the joint.
    c->desc = build_joint_desc(*c);
    return c;
}

// Makes one template for each child element, in document order. Nothing is looked up in a scene
// yet, so the templates can be read before any body exists.
ConstraintsInit ConstraintsInit::from_node(const Node &constraints)
{
    std::vector<ConstraintTemplate> templates;
    for (const Node &element : constraints.children())
        templates.push_back(ConstraintTemplate::from_node(element));
    return ConstraintsInit(std::move(templates));
}

} // namespace vko
