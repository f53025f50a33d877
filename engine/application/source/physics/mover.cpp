/*
 * Turns "mover" elements into descriptions and holds the state arithmetic that the mover kinds
 * share, with its script binding. The factory picks the description class by type and lets it read
 * its attributes; the description later builds a mover, whose base part derives the capsule's
 * measures from the size. Free motion and accelerations advance the integration position, while
 * the current position changes here only by teleport or copy_state and is otherwise left to the
 * derived kinds.
 */
#include "physics/mover.h"

#include "physics/body.h"
#include "physics/meshcrawlermover.h"
#include "physics/physicsscene.h"
#include "veskox/config/node.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/nice.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>

#include "lauxlib.h"

namespace vko {

namespace {

const idstring TYPE("type");
const idstring PHYSICS("physics");
const idstring HAVOK("havok");
const idstring MESH("mesh");

} // namespace

void MoverData::read(const Node &node)
{
    node.read_idstring(name, idstring("name"));
    node.read_vector3(size, idstring("size"));
    node.read_float(mass, idstring("mass"));
}

void DefaultPhysXMoverData::read(const Node &node)
{
    // This override replaces the base version, so without this call the name, size and mass would
    // keep their defaults.
    MoverData::read(node);
    node.read_float(push_force, idstring("push_force"));
    node.read_float(max_floor_angle, idstring("max_floor_angle"));
    node.read_float(max_hard_floor_angle, idstring("max_hard_floor_angle"));
    node.read_float(floor_timer_limit, idstring("floor_timer_limit"));
    node.read_float(damping, idstring("damping"));
    node.read_float(damp_standing, idstring("damp_standing"));
    node.read_float(restitution, idstring("restitution"));
    node.read_bool(high_quality, idstring("high_quality"));
    node.read_float(uphill_cost, idstring("uphill_cost"));
}

// Half the capsule's whole height: from its centre down to its lowest point.
float DefaultPhysXMoverData::mover_offset() const { return 0.5f * std::max(size.z, size.x); }

std::unique_ptr<Mover> MeshCrawlerMoverData::create_mover(ps3_name_collision::BodyOwner *owner,
                                                          const Vector3 &start) const
{
    return std::make_unique<MeshCrawlerMover>(owner, *this, start);
}

std::unique_ptr<MoverData> create_mover_data(const Node &node)
{
    // This value stands when the element has no "type", which makes a plain element a capsule
    // mover.
    idstring type = PHYSICS;
    node.read_idstring(type, TYPE);
    std::unique_ptr<MoverData> data;
    if (type == PHYSICS || type == HAVOK) // both names mean the capsule mover
        data = std::make_unique<DefaultPhysXMoverData>();
    else if (type == MESH)
        data = std::make_unique<MeshCrawlerMoverData>();
    else {
        ERR << "[Mover] Unknown mover type " << type.s() << std::endl;
        return nullptr;
    }
    // The call is virtual: the capsule description also reads its own attributes, while the
    // crawler's has no override and takes just the common three.
    data->read(node);
    return data;
}

// A size of (60, 0, 180) gives radius 30 and a straight part of 120; (100, 0, 80) gives radius 50
// and 0, since -20 is clamped. size.y plays no part. The owner is kept as a plain pointer and may
// be null.
Mover::Mover(ps3_name_collision::BodyOwner *owner, const MoverData &data, const Vector3 &start)
    : _owner(owner), _name(data.name), _integration_position(start), _position(start), _mass(data.mass),
      // The height between the round ends: a size no taller than wide is a sphere.
      _radius(data.size.x * 0.5f), _height(std::max(data.size.z - data.size.x, 0.0f)), _sampled_position(start)
{
}

Mover::~Mover() = default;

// Moving the sampled position along makes sampled_velocity() zero afterwards; otherwise the jump
// would read as speed, 1000 cm over a sample time of 0.02 s as 50000 cm/s.
void Mover::teleport(const Vector3 &p)
{
    _position = p;
    _sampled_position = p;
    _integration_position = p;
}

void Mover::copy_state(const Mover &other)
{
    _integration_position = other._integration_position;
    _position = other._position;
    _velocity = other._velocity;
    _gravity = other._gravity;
    _sampled_position = other._sampled_position;
}

// Only the position advances; the velocity is left as it was. With velocity (10, 0, 0), gravity
// -500 along z and dt 0.5 the move is (5, 0, -62.5).
void Mover::integrate(float dt) { _integration_position += _velocity * dt + _gravity * (dt * dt * 0.5f); }

// Two steps of 0.02 s give t = 0.04, so 100 cm/s² adds 0.08 cm and 4 cm/s. With no active scene,
// or no step taken this frame, t is 0 and nothing changes. The existing velocity's own travel is
// not added here; integrate does that.
void Mover::accelerate(const Vector3 &acceleration)
{
    const PhysicsScene *scene = PhysicsScene::active();
    const float t = scene != nullptr ? float(scene->steps()) * scene->step_length() : 0.0f; // over this frame's steps
    _integration_position += acceleration * (t * t * 0.5f);
    _velocity += acceleration * t;
}

// `up` must have length 1, or the projection leaves some tilt, and the rotation's x axis must not
// be parallel to it, or no heading remains. With up along z, an x axis of (0.8, 0, 0.6) loses its
// 0.6 and becomes (1, 0, 0).
GQuat Mover::upright(const GQuat &rotation, const Vector3 &up)
{
    Matrix4 m;
    rotation.to_matrix(m);
    Vector3 x = m.row(0);
    x = (x - up * dot(x, up)).normalized(); // the heading kept, any tilt taken out
    Matrix4 level = Matrix4::identity();
    level.set_row(0, x);
    // Up cross x, in this order, keeps the axes right-handed: z cross x is y.
    level.set_row(1, cross(up, x));
    level.set_row(2, up);
    GQuat out;
    out.from_matrix(level);
    return out;
}

namespace {

// body_penetration(Body) -> Vector3
int body_penetration(lua_State *L, Mover &self)
{
    // Index 2 because the mover itself is argument 1.
    ps3_name_collision::Body *body = script::resolve<ps3_name_collision::Body>(L, 2);
    if (body == nullptr)
        return luaL_error(L, "body_penetration: expected a live Body");
    return script::return_vector3(L, self.body_penetration(*body));
}

// A gravity that is not finite would poison every later position.
int set_gravity(lua_State *L, Mover &self)
{
    const Vector3 gravity = script::arg_vector3(L, 2);
    // Checked before the setter runs, so a refused value leaves the old gravity in force.
    if (!nice(gravity))
        return luaL_error(L, "set_gravity: the gravity must be finite");
    self.set_gravity(gravity);
    return 0;
}

int gravity(lua_State *L, Mover &self) { return script::return_vector3(L, self.gravity()); }

} // namespace

void ScriptBinding<Mover>::methods(ScriptMethods<Mover> &m)
{
    m.custom<&body_penetration>("body_penetration"); // body_penetration(Body) -> Vector3
    m.custom<&set_gravity>("set_gravity");           // set_gravity(Vector3): finite only
    m.custom<&gravity>("gravity");                   // gravity() -> Vector3, cm/s²
    m.method<&Mover::height>("height");              // height() -> the capsule's straight part
    m.method<&Mover::radius>("radius");              // radius() -> number
}

} // namespace vko
