/*
 * Turns shape descriptions into Bullet shapes and keeps the two in step. A shape owns a copy of
 * its description: getters read it, setters write it and then have the actor redo what depends on
 * the value, such as its collision shape, filters or material. A new size goes through remake(),
 * which keeps the old Bullet shape alive until the actor has taken the new one. Mesh shapes hold a
 * reference on their mesh for as long as their Bullet shape exists. Wheels have no Bullet shape,
 * so that pointer is null for them.
 */
#include "platform/physx/internal.h"
#include "platform/physx/mesh.h"

#include <BulletCollision/CollisionShapes/btScaledBvhTriangleMeshShape.h>

#include <cmath>
#include <numbers>

namespace vko::px {

namespace {

constexpr float PI = std::numbers::pi_v<float>;

bool finite(const Vec3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Copies as the real type, since a copy through the base would lose the radius, size or mesh. The
// casts rely on type(), which each description's constructor fixes.
std::unique_ptr<ShapeDesc> copy_desc(const ShapeDesc &desc)
{
    switch (desc.type()) {
    case SHAPE_SPHERE: return std::make_unique<SphereShapeDesc>(static_cast<const SphereShapeDesc &>(desc));
    case SHAPE_BOX: return std::make_unique<BoxShapeDesc>(static_cast<const BoxShapeDesc &>(desc));
    case SHAPE_CAPSULE: return std::make_unique<CapsuleShapeDesc>(static_cast<const CapsuleShapeDesc &>(desc));
    case SHAPE_WHEEL: return std::make_unique<WheelShapeDesc>(static_cast<const WheelShapeDesc &>(desc));
    case SHAPE_CONVEX: return std::make_unique<ConvexShapeDesc>(static_cast<const ConvexShapeDesc &>(desc));
    case SHAPE_MESH: return std::make_unique<TriangleMeshShapeDesc>(static_cast<const TriangleMeshShapeDesc &>(desc));
    }
    return nullptr;
}

// Gives both mesh kinds as their common base, so references and triangles are handled in one way;
// null for the other kinds.
Mesh *mesh_of(const ShapeDesc &desc)
{
    if (desc.type() == SHAPE_CONVEX)
        return static_cast<const ConvexShapeDesc &>(desc).mesh;
    if (desc.type() == SHAPE_MESH)
        return static_cast<const TriangleMeshShapeDesc &>(desc).mesh;
    return nullptr;
}

uint32_t index_at(const Mesh &mesh, uint32_t triangle, int corner)
{
    // The stride is in bytes, and widening to size_t first keeps a large mesh from overflowing 32
    // bits. With 16-bit indices and a stride of 6, corner 1 of triangle 2 is read at byte 2 * 6 +
    // 2 = 14.
    const char *base = static_cast<const char *>(mesh.triangle_base()) + size_t(triangle) * mesh.triangle_stride();
    if (mesh.index_bits() == 16)
        return reinterpret_cast<const uint16_t *>(base)[corner];
    return reinterpret_cast<const uint32_t *>(base)[corner];
}

btVector3 vertex_at(const Mesh &mesh, uint32_t index)
{
    const float *v = reinterpret_cast<const float *>(static_cast<const char *>(mesh.vertex_base()) +
                                                     size_t(index) * mesh.vertex_stride());
    return {v[0], v[1], v[2]};
}

// The divergence theorem over the closed hull's triangles.
float closed_mesh_volume(const Mesh &mesh)
{
    float six_volume = 0.0f;
    for (uint32_t t = 0; t < mesh.triangle_count(); ++t) {
        btVector3 a = vertex_at(mesh, index_at(mesh, t, 0));
        btVector3 b = vertex_at(mesh, index_at(mesh, t, 1));
        btVector3 c = vertex_at(mesh, index_at(mesh, t, 2));
        // Six times the signed volume of the tetrahedron from the origin to this triangle. Parts
        // outside the hull cancel, so the origin may lie anywhere. For a unit cube with a corner
        // at the origin, the three far faces give two triangles of 1 each and the near faces give
        // 0: 6 / 6 = 1.
        six_volume += a.dot(b.cross(c));
    }
    return std::fabs(six_volume) / 6.0f; // either winding
}

} // namespace

bool ShapeDesc::is_valid() const
{
    // A negative mass is allowed, as -1 means that the density counts instead. A NaN density fails
    // the comparison as well as isfinite.
    return group < 32 && finite(local_pose.t) && std::isfinite(density) && density >= 0.0f && std::isfinite(mass);
}

bool SphereShapeDesc::is_valid() const { return ShapeDesc::is_valid() && radius > 0.0f && std::isfinite(radius); }

bool BoxShapeDesc::is_valid() const
{
    // Zero is allowed, so a box may be flat; a sphere or capsule needs a radius above 0.
    return ShapeDesc::is_valid() && dimensions.x >= 0.0f && dimensions.y >= 0.0f && dimensions.z >= 0.0f &&
           finite(dimensions);
}

bool CapsuleShapeDesc::is_valid() const
{
    // A height of 0 is valid: the capsule is then a sphere.
    return ShapeDesc::is_valid() && radius > 0.0f && height >= 0.0f && std::isfinite(radius) && std::isfinite(height);
}

bool WheelShapeDesc::is_valid() const { return ShapeDesc::is_valid() && radius > 0.0f; }
bool ConvexShapeDesc::is_valid() const { return ShapeDesc::is_valid() && mesh && mesh->handle().alive(); }
bool TriangleMeshShapeDesc::is_valid() const { return ShapeDesc::is_valid() && mesh && mesh->handle().alive(); }

Shape::Shape(Actor &actor, const ShapeDesc &desc) : _state(new State(actor, *this, copy_desc(desc)))
{
    State &s = *_state;
    s.name = desc.name ? desc.name : "";
    s.desc->name = nullptr; // the caller's string may go: the copy above is kept
    user_data = desc.user_data;
    // Must be set before make_bullet_shape(), which builds both mesh kinds from it.
    s.mesh = mesh_of(desc);
    if (s.mesh)
        s.mesh->add_reference(); // a mesh in use may not be released
    s.make_bullet_shape();
    if (desc.type() == SHAPE_WHEEL)
        actor.scene().state().note_wheel(actor); // the scene casts only for actors that have wheels
}

Shape::~Shape()
{
    _state->bullet.reset(); // before the mesh reference: Bullet's mesh shape points into the mesh
    if (_state->mesh)
        _state->mesh->remove_reference();
}

// Builds the Bullet shape from the current values in the description. The constructor and remake()
// both come through here, so a replacement gets the same user pointer and tag as the first one.
void Shape::State::make_bullet_shape()
{
    switch (desc->type()) {
    case SHAPE_SPHERE: bullet = std::make_unique<btSphereShape>(static_cast<SphereShapeDesc &>(*desc).radius); break;
    // btBoxShape takes half extents too, so the dimensions go in unchanged.
    case SHAPE_BOX: bullet = std::make_unique<btBoxShape>(to_bt(static_cast<BoxShapeDesc &>(*desc).dimensions)); break;
    case SHAPE_CAPSULE: {
        auto &capsule = static_cast<CapsuleShapeDesc &>(*desc);
        // Both heights measure the segment between the cap centres, without the caps: radius 0.5
        // and height 1 stand 2 tall.
        bullet = std::make_unique<btCapsuleShape>(capsule.radius, capsule.height); // Bullet's axis is y too
        break;
    }
    // Returns instead of breaking, because the lines after the switch use the pointer, which is
    // null here.
    case SHAPE_WHEEL: bullet.reset(); return; // wheels cast rays; they have no body in Bullet
    case SHAPE_CONVEX: { // a copy of our own, so that the hull tells which shape it is
        auto *source = static_cast<btConvexHullShape *>(mesh->collision_shape());
        // Bullet copies the points. The stride is that of btVector3, which holds four floats, not
        // three.
        auto hull = std::make_unique<btConvexHullShape>(&source->getUnscaledPoints()[0][0], source->getNumPoints(),
                                                        int(sizeof(btVector3)));
        // A new hull starts with Bullet's default margin, so the source's has to be carried over.
        hull->setMargin(source->getMargin());
        bullet = std::move(hull);
        break;
    }
    case SHAPE_MESH:
        // The wrapper at scale 1 shares the mesh's triangles and tree, yet gives each shape an
        // object of its own to carry the user pointer.
        bullet = std::make_unique<btScaledBvhTriangleMeshShape>(
            static_cast<btBvhTriangleMeshShape *>(mesh->collision_shape()), btVector3(1, 1, 1));
        break;
    }
    bullet->setUserPointer(&self);
    bullet->setUserIndex(SHAPE_TAG);
}

float Shape::State::volume() const
{
    switch (desc->type()) {
    case SHAPE_SPHERE: {
        float r = static_cast<SphereShapeDesc &>(*desc).radius;
        return 4.0f / 3.0f * PI * r * r * r;
    }
    case SHAPE_BOX: {
        Vec3 d = static_cast<BoxShapeDesc &>(*desc).dimensions;
        // The dimensions are half extents, so each side counts twice: 0.5, 1 and 2 make a box of 1
        // by 2 by 4, and 8 * 0.5 * 1 * 2 = 8.
        return 8.0f * d.x * d.y * d.z;
    }
    case SHAPE_CAPSULE: {
        auto &c = static_cast<CapsuleShapeDesc &>(*desc);
        // A cylinder as long as the segment, plus one whole sphere for the two caps.
        return PI * c.radius * c.radius * c.height + 4.0f / 3.0f * PI * c.radius * c.radius * c.radius;
    }
    case SHAPE_CONVEX: return closed_mesh_volume(*mesh);
    // Wheels have no solid body, and a triangle mesh need not be closed, so neither has a volume.
    default: return 0.0f;
    }
}

ShapeType Shape::type() const { return _state->desc->type(); }
Actor &Shape::actor() const { return _state->actor; }
const char *Shape::name() const { return _state->name.c_str(); }
void Shape::set_name(const char *name) { _state->name = name ? name : ""; }
Pose Shape::local_pose() const { return _state->desc->local_pose; }

void Shape::set_local_pose(const Pose &pose)
{
    // The Bullet shape holds no pose and is kept; only the actor's collision shape is rebuilt.
    _state->desc->local_pose = pose;
    _state->actor.state().rebuild_collision_shape();
}

// The local pose applies first, then the actor's.
Pose Shape::global_pose() const { return _state->actor.global_pose() * _state->desc->local_pose; }
uint16_t Shape::group() const { return _state->desc->group; }

void Shape::set_group(uint16_t group)
{
    // The same limit as in is_valid(). A group past 31 is ignored without a message and the old
    // one stays.
    if (group >= 32)
        return;
    _state->desc->group = group;
    _state->actor.state().refilter();
}

GroupsMask Shape::groups_mask() const { return _state->desc->groups_mask; }

void Shape::set_groups_mask(const GroupsMask &mask)
{
    _state->desc->groups_mask = mask;
    _state->actor.state().refilter();
}

uint16_t Shape::material_index() const { return _state->desc->material_index; }
void Shape::set_material_index(uint16_t index)
{
    // Written before the calls below, so that the actor finds the new index when it refreshes.
    _state->desc->material_index = index;
    _state->actor.state().refresh_material();
    _state->actor.state().update_filters(); // the query records hold it
}
uint32_t Shape::flags() const { return _state->desc->flags; }

void Shape::raise_flag(ShapeFlag flag)
{
    _state->desc->flags |= flag;
    // Compares for equality, so pass one flag at a time. Only this one changes what the shape may
    // touch; the others need just the query records brought up to date.
    if (flag == SHAPE_DISABLE_COLLISION)
        _state->actor.state().refilter();
    else
        _state->actor.state().update_filters(); // the query records hold the flags
}

void Shape::clear_flag(ShapeFlag flag)
{
    _state->desc->flags &= ~uint32_t(flag);
    if (flag == SHAPE_DISABLE_COLLISION)
        _state->actor.state().refilter();
    else
        _state->actor.state().update_filters();
}

bool Shape::read_flag(ShapeFlag flag) const { return _state->desc->flags & flag; }
float Shape::density() const { return _state->desc->density; }
float Shape::mass() const { return _state->desc->mass; }
float Shape::skin_width() const { return _state->desc->skin_width; }
CcdSkeleton *Shape::ccd_skeleton() const { return _state->desc->ccd_skeleton; }
// The name in here is always null, since the constructor clears it; name() has the kept copy.
const ShapeDesc &Shape::desc() const { return *_state->desc; }
btCollisionShape *Shape::bullet_shape() const { return _state->bullet.get(); }

WheelShapeDesc *Shape::wheel()
{
    // Points into the shape's own description, so it lasts as long as the shape. Writes through it
    // need no rebuild, as a wheel has nothing in Bullet.
    return type() == SHAPE_WHEEL ? static_cast<WheelShapeDesc *>(_state->desc.get()) : nullptr;
}

float Shape::radius() const
{
    switch (type()) {
    case SHAPE_SPHERE: return static_cast<const SphereShapeDesc &>(desc()).radius;
    case SHAPE_CAPSULE: return static_cast<const CapsuleShapeDesc &>(desc()).radius;
    case SHAPE_WHEEL: return static_cast<const WheelShapeDesc &>(desc()).radius;
    default: return 0.0f;
    }
}

void Shape::set_radius(float radius)
{
    // Written this way round to refuse NaN too, which radius <= 0 would let through.
    if (!(radius > 0.0f))
        return;
    switch (type()) {
    case SHAPE_SPHERE: static_cast<SphereShapeDesc &>(*_state->desc).radius = radius; break;
    case SHAPE_CAPSULE: static_cast<CapsuleShapeDesc &>(*_state->desc).radius = radius; break;
    // a wheel has no Bullet shape to remake
    case SHAPE_WHEEL: static_cast<WheelShapeDesc &>(*_state->desc).radius = radius; return;
    default: return;
    }
    _state->remake();
}

float Shape::height() const
{
    return type() == SHAPE_CAPSULE ? static_cast<const CapsuleShapeDesc &>(desc()).height : 0.0f;
}

void Shape::set_height(float height)
{
    // Other kinds are left alone. Zero passes, as in is_valid(), while a negative or NaN height is
    // ignored.
    if (type() != SHAPE_CAPSULE || !(height >= 0.0f))
        return;
    static_cast<CapsuleShapeDesc &>(*_state->desc).height = height;
    _state->remake();
}

Vec3 Shape::dimensions() const
{
    return type() == SHAPE_BOX ? static_cast<const BoxShapeDesc &>(desc()).dimensions : Vec3{};
}

void Shape::set_dimensions(const Vec3 &half_extents)
{
    // NaN fails each comparison, so one bad component leaves the whole box as it was.
    if (type() != SHAPE_BOX || !(half_extents.x >= 0.0f && half_extents.y >= 0.0f && half_extents.z >= 0.0f))
        return;
    static_cast<BoxShapeDesc &>(*_state->desc).dimensions = half_extents;
    _state->remake();
}

bool Shape::world_triangle(uint32_t index, Vec3 (&corners)[3]) const
{
    const Mesh *mesh = mesh_of(desc());
    // When this returns false the corners are left untouched. A mesh of 12 triangles answers for 0
    // to 11.
    if (!mesh || index >= mesh->triangle_count())
        return false;
    Pose pose = global_pose();
    // Mesh vertices are in the shape's local frame, and the global pose takes them to the world.
    for (int c = 0; c < 3; ++c)
        corners[c] = pose * from_bt(vertex_at(*mesh, index_at(*mesh, index, c)));
    return true;
}

ConvexMesh *Shape::convex_mesh() const
{
    return type() == SHAPE_CONVEX ? static_cast<const ConvexShapeDesc &>(desc()).mesh : nullptr;
}

TriangleMesh *Shape::triangle_mesh() const
{
    return type() == SHAPE_MESH ? static_cast<const TriangleMeshShapeDesc &>(desc()).mesh : nullptr;
}

// A new Bullet shape for new sizes: the body lets go of the old one first.
void Shape::State::remake()
{
    // kept until the body holds the new one
    std::unique_ptr<btCollisionShape> old = std::move(bullet);
    // This assigns to bullet. Had the old shape not been moved out first, it would be freed here
    // while the actor still uses it.
    make_bullet_shape();
    // The actor takes up the new shape here; the old one is freed only when this function returns.
    actor.state().rebuild_collision_shape();
}

} // namespace vko::px
