/*
 * Turns collision elements read from a config node, or shape calls made by a script, into shape
 * descriptions and the totals a body is made from. load_element matches child elements to scene
 * objects, add_object picks the root and so the body's space, and add_shape fits, cooks and weighs
 * one shape; script shapes skip these steps and enter by add_script_shape. Both ways end in
 * add_entry, and body_shapes hands the result to create_body. Inputs are in centimetres and
 * descriptions in metres. The builder owns the descriptions and cooked meshes, so it must outlive
 * what uses them.
 */
#include "physics/builder.h"

#include "physics/body.h"
#include "physics/collisionmeshdb.h"
#include "physics/cookedphysics.h"
#include "physics/memorybuffer.h"
#include "physics/physics.h"
#include "physics/physicsqueue.h"
#include "physics/physicssettings.h"
#include "physics/pose.h"
#include "physics/shapedrawing.h"
#include "platform/physx/actor.h"
#include "platform/physx/cooking.h"
#include "platform/physx/mesh.h"
#include "settings/context.h"
#include "settings/datapath.h"
#include "veskox/config/node.h"
#include "veskox/files/archive.h"
#include "veskox/math/nice.h"
#include "veskox/render/model.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptvector3.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vko {

namespace {

constexpr float PI = 3.14159265358979f;
constexpr float TINY = 0.0001f;
constexpr float SCRIPT_DENSITY = 1000.0f;
constexpr float POINT_SPHERE_CORE_CM = 1.0f;
constexpr float MIN_CAPSULE_HALF_LENGTH_CM = 0.01f;

// The volume of a sphere stays 4 pi r^3, as shipped masses were made with.
ShapeMeasures sphere_measures(float r) { return {r, 4.0f * PI * r * r, 4.0f * PI * r * r * r}; }

// h holds half extents. For h = (1, 2, 3) the box is 2 x 4 x 6: area 8 * (2 + 6 + 3) = 88, volume
// 8 * 6 = 48, and the extent is the half diagonal, the square root of 14.
ShapeMeasures box_measures(const Vector3 &h)
{
    return {h.length(), 8.0f * (h.x * h.y + h.y * h.z + h.x * h.z), 8.0f * h.x * h.y * h.z};
}

// h is the distance between the centres of the round ends, without the ends themselves. With r = 1
// and h = 2 the extent is the full length 4, the area 8 pi and the volume 10/3 pi.
ShapeMeasures capsule_measures(float r, float h)
{
    return {2.0f * r + h, (4.0f * PI * r + 2.0f * PI * h) * r, (4.0f / 3.0f * PI * r + PI * h) * r * r};
}

// Too short a vector gives exact zeros instead of a division by almost nothing, so callers can
// compare the result with zero directly, as capsule_frame does.
Vector3 normalized_or_zero(const Vector3 &v)
{
    float length = v.length();
    return length < TINY ? Vector3{0, 0, 0} : v * (1.0f / length);
}

// A rotation whose local y runs along d, with x = d x e and z = e for a
// helper e built from d's components.
px::Mat33 capsule_frame(const Vector3 &direction)
{
    Vector3 d = normalized_or_zero(direction);
    if (d == Vector3{0, 0, 0})
        return px::Mat33(); // ends that coincide give no axis; an all-zero frame would not collide
    // k ends as the axis where d is smallest, o and m as the other two. Zeroing the helper there
    // and swapping the other two with one sign changed makes it perpendicular to d, and it can't
    // vanish because the larger components remain. For d = (0, 1, 0), k = 0, o = 1 and m = 2, so
    // the helper is (0, 0, -1) and x becomes (-1, 0, 0).
    int k = 0, o = 1, m;
    if (std::fabs(d[1]) < std::fabs(d[0]))
        k = 1, o = 0;
    if (std::fabs(d[k]) > std::fabs(d[2]))
        m = k, k = 2;
    else
        m = 2;
    Vector3 helper;
    helper[k] = 0.0f;
    helper[o] = d[m];
    helper[m] = -d[o];
    Vector3 e = normalized_or_zero(helper);
    Vector3 x = cross(d, e);
    px::Mat33 rotation;
    // The axes go into the columns, so the matrix takes local y to d. Since x = d x e, the three
    // form a right-handed frame and the result is a rotation, not a mirror.
    for (int i = 0; i < 3; ++i)
        rotation.row[i] = px::Vec3{x[i], d[i], e[i]};
    return rotation;
}

Vector3 box_centre(const BoundingVolume &bv) { return (bv.max + bv.min) * 0.5f; }
Vector3 half_extents(const BoundingVolume &bv) { return (bv.max - bv.min) * 0.5f; }

float script_skin_width()
{
    return PhysicsSettings::instance() ? PhysicsSettings::instance()->skin_width() : 0.0f;
}

} // namespace

ShapeBuilder::ShapeBuilder(const std::string &source_name) : _source_name(source_name) {}

// The meshes go with the description; no body may use them any more.
ShapeBuilder::~ShapeBuilder()
{
    // The descriptions hold plain pointers to the meshes released below, so they go first.
    _shapes.clear();
    PhysicsQueue *queue = Physics::instance() ? PhysicsQueue::instance() : nullptr;
    for (px::ConvexMesh *mesh : _convex_meshes) // without the physics system no scene can hold them: freed at once
        queue ? queue->release_convex_mesh(*mesh) : void(px::Mesh::release(mesh));
    for (px::TriangleMesh *mesh : _triangle_meshes)
        queue ? queue->release_triangle_mesh(*mesh) : void(px::Mesh::release(mesh));
}

// Keeps the inverse beside the matrix, because the fits map an object by world_matrix() *
// _world_to_body. The matrix must be invertible; add_object tests that before it passes an
// object's matrix here.
void ShapeBuilder::set_matrix(const Matrix4 &world)
{
    _world = world;
    _world_to_body = world;
    _world_to_body.invert();
}

std::unique_ptr<px::SphereShapeDesc> ShapeBuilder::fit_point_sphere(const Object3D &object, float, float skin,
                                                                    ShapeMeasures &measures) const
{
    auto desc = std::make_unique<px::SphereShapeDesc>();
    // The sphere sits at the object's origin, not at the centre of its box, and the padding is
    // ignored.
    desc->local_pose = to_nx_pose(object.world_matrix() * _world_to_body);
    desc->radius = (skin + POINT_SPHERE_CORE_CM) * CM_TO_M;
    measures = sphere_measures(POINT_SPHERE_CORE_CM * CM_TO_M); // the skin only touches early: it weighs nothing
    return desc;
}

std::unique_ptr<px::SphereShapeDesc> ShapeBuilder::fit_sphere(const Object3D &object, float padding, float skin,
                                                              ShapeMeasures &measures) const
{
    auto desc = std::make_unique<px::SphereShapeDesc>();
    desc->local_pose = to_nx_pose(object.world_matrix() * _world_to_body);
    // A bounding radius of 10 with padding 2 and skin 1 gives a shape of 13 cm, written as 0.13 m,
    // while area and volume are taken from 12 cm.
    float radius = object.local_bounding_volume().radius + padding + skin;
    desc->radius = radius * CM_TO_M;
    measures = sphere_measures((radius - skin) * CM_TO_M); // without the skin, as every shape's measures
    return desc;
}

// Has no measures to return: add_shape has already worked them out from the padded box without the
// skin.
std::unique_ptr<px::BoxShapeDesc> ShapeBuilder::fit_box(const Object3D &object, float padding, float skin) const
{
    const BoundingVolume &bv = object.local_bounding_volume();
    Matrix4 to_body = object.world_matrix() * _world_to_body;
    Vector3 h = half_extents(bv);
    auto desc = std::make_unique<px::BoxShapeDesc>();
    Vector3 grown;
    // With half extent 5, padding -8 and skin 1 the sum is -2, so the side becomes 1 cm, written
    // as 0.01 m.
    for (int a = 0; a < 3; ++a)
        grown[a] = std::max(h[a] + padding + skin, skin) * CM_TO_M; // a flat side or a negative padding keeps the skin
    desc->dimensions = to_nx_vector(grown);
    // The box is centred on the model's bounds, which need not be the object's origin. The centre
    // is carried through the full matrix before its translation is replaced; the rotation stays.
    to_body.set_translation(box_centre(bv) * to_body);
    desc->local_pose = to_nx_pose(to_body);
    return desc;
}

// Lays the capsule along the longest side of the local box and takes its radius from the shortest.
// Half extents (10, 30, 10) without padding or skin give radius 10 and a half length of 30 - 10 =
// 20, so the capsule is 40 + 2 * 10 = 60 long, just like the box.
std::unique_ptr<px::CapsuleShapeDesc> ShapeBuilder::fit_capsule(const Object3D &object, float padding, float skin,
                                                                ShapeMeasures &measures) const
{
    const BoundingVolume &bv = object.local_bounding_volume();
    Matrix4 to_body = object.world_matrix() * _world_to_body;
    Vector3 e = half_extents(bv);
    int longest = 0, shortest = 0;
    for (int a = 1; a < 3; ++a) {
        if (e[a] > e[longest]) // ties keep the earlier axis
            longest = a;
        if (e[a] <= e[shortest]) // ties take the later axis
            shortest = a;
    }
    float radius = std::max(e[shortest] + padding + skin, skin);
    // The round ends cover the short axis; a zero length would leave the capsule without an axis.
    float half_length = std::max(e[longest] - e[shortest], MIN_CAPSULE_HALF_LENGTH_CM);
    Vector3 axis{0, 0, 0};
    axis[longest] = half_length;
    // The end points are moved into body space first, and height, direction and middle are then
    // all taken from the moved points, so they agree with each other.
    Vector3 p0 = (box_centre(bv) - axis) * to_body, p1 = (box_centre(bv) + axis) * to_body;

    auto desc = std::make_unique<px::CapsuleShapeDesc>();
    desc->radius = radius * CM_TO_M;
    desc->height = (p1 - p0).length() * CM_TO_M;
    desc->local_pose.M = capsule_frame(p1 - p0);
    desc->local_pose.t = to_nx_vector((p0 + p1) * 0.5f * CM_TO_M);
    // The skin is taken off again, so a flat side, whose radius was raised to the skin, is weighed
    // with radius 0.
    measures = capsule_measures(desc->radius - skin * CM_TO_M, desc->height);
    return desc;
}

// Reads the type word at index and its arguments from the slots after it: a radius, a half extent
// vector, or two end points and a radius. Lengths are in centimetres. Capsule ends are used as
// body space coordinates, without _world_to_body; sphere and box keep the pose their description
// starts with.
void ShapeBuilder::add_script_shape(lua_State *L, int index)
{
    const char *type = luaL_checkstring(L, index);
    const float skin = script_skin_width();
    std::unique_ptr<px::ShapeDesc> desc;
    ShapeMeasures measures;
    const char *name;
    if (std::strcmp(type, "sphere") == 0) {
        float r = float(luaL_checknumber(L, index + 1));
        auto sphere = std::make_unique<px::SphereShapeDesc>();
        sphere->radius = (r + skin) * CM_TO_M;
        measures = sphere_measures(r * CM_TO_M);
        desc = std::move(sphere), name = "script_sphere";
    } else if (std::strcmp(type, "box") == 0) {
        Vector3 h = script::vector3_at(L, index + 1);
        auto box = std::make_unique<px::BoxShapeDesc>();
        box->dimensions = to_nx_vector((h + Vector3{skin, skin, skin}) * CM_TO_M);
        measures = box_measures(to_vector3(box->dimensions));
        desc = std::move(box), name = "script_box";
    } else if (std::strcmp(type, "capsule") == 0) {
        Vector3 p0 = script::vector3_at(L, index + 1), p1 = script::vector3_at(L, index + 2);
        float r = float(luaL_checknumber(L, index + 3));
        auto capsule = std::make_unique<px::CapsuleShapeDesc>();
        capsule->radius = r * CM_TO_M;
        capsule->height = (p1 - p0).length() * CM_TO_M;
        capsule->local_pose.M = capsule_frame(p1 - p0);
        capsule->local_pose.t = to_nx_vector((p0 + p1) * 0.5f * CM_TO_M);
        measures = capsule_measures((r - skin) * CM_TO_M, capsule->height);
        desc = std::move(capsule), name = "script_capsule";
    } else {
        // luaL_error does not return, so desc, measures and name are set wherever the code below
        // runs.
        luaL_error(L, "Unknown shape type '%s': expected sphere, box or capsule", type);
        return;
    }
    add_measures(measures);
    desc->density = SCRIPT_DENSITY;
    // The script gets no error for a shape that can't be made; it is dropped before its mass and
    // entry are added.
    if (!desc->is_valid())
        return;
    // A sphere of radius 10 cm has a volume of 4 pi * 0.001 = 0.01257 by the formula above, so it
    // adds a mass of about 12.57.
    _mass += measures.volume * SCRIPT_DENSITY;
    add_entry(std::move(desc), idstring(name), true);
}

// The entries point at descriptions this builder still owns, so the result must not be used after
// the builder is gone. Their order is that in which the shapes were added, which
// release_disabled_shapes relies on.
ps3_name_collision::BodyShapes ShapeBuilder::body_shapes() const
{
    ps3_name_collision::BodyShapes shapes;
    for (const Entry &entry : _shapes)
        shapes.shapes.push_back({entry.desc.get(), entry.name, entry.enabled});
    shapes.bounding_radius = _largest_extent;
    shapes.total_area = _area;
    shapes.total_volume = _volume;
    shapes.total_mass = _mass;
    shapes.bounds_min = _bounds_min;
    shapes.bounds_max = _bounds_max;
    return shapes;
}

std::unique_ptr<ps3_name_collision::Body> ShapeBuilder::create_body(PhysicsScene &scene, Object3D *root) const
{
    // load_element makes the template, so it has to run before a body is created from an element.
    // Without a given root, the body gets the first object that was added.
    VKO_ASSERT(_template != nullptr, "A body needs its builder's template");
    return std::make_unique<ps3_name_collision::Body>(scene, body_shapes(), *_template,
                                                      root != nullptr ? root : _root, phantom);
}

// The extent is the largest of the single shapes, while area and volume are plain sums: where
// shapes overlap, the shared part counts twice.
void ShapeBuilder::add_measures(const ShapeMeasures &measures)
{
    _largest_extent = std::max(_largest_extent, measures.extent);
    _area += measures.area;
    _volume += measures.volume;
}

void ShapeBuilder::add_entry(std::unique_ptr<px::ShapeDesc> desc, idstring name, bool enabled)
{
    desc->name = nullptr;
    _shapes.push_back({std::move(desc), name, enabled});
    Entry &entry = _shapes.back();
    entry.desc->name = entry.name.c_str(); // the interned text lives as long as the program
}

namespace {

// Names are compared by text, and unnamed shapes are passed over. When several shapes share a
// name, as one object's may, the first is returned.
px::Shape *shape_named(const px::Actor &actor, idstring name)
{
    for (uint32_t i = 0; i < actor.shape_count(); ++i) {
        const char *own = actor.shape(i)->name();
        if (own != nullptr && std::strcmp(own, name.c_str()) == 0)
            return actor.shape(i);
    }
    return nullptr;
}

} // namespace

void ShapeBuilder::enable_shape(px::Actor &actor, idstring name) const
{
    enable_shape(actor, body_shapes(), name);
}

void ShapeBuilder::enable_shape(px::Actor &actor, const ps3_name_collision::BodyShapes &shapes, idstring name)
{
    // Enabling a shape the actor already has changes nothing, so repeated calls don't pile up
    // copies. A name without a description is ignored as well.
    if (shape_named(actor, name) != nullptr)
        return;
    if (const ps3_name_collision::BodyShapes::Entry *entry = shapes.find(name))
        PhysicsQueue::instance()->create_shape(actor, *entry->desc);
}

void ShapeBuilder::release_shape(px::Actor &actor, idstring name)
{
    if (px::Shape *shape = shape_named(actor, name))
        PhysicsQueue::instance()->release_shape(actor, *shape);
}

void ShapeBuilder::release_disabled_shapes(px::Actor &actor) const
{
    release_disabled_shapes(actor, body_shapes());
}

// Entry i is taken to be shape i of the actor, so this must run while the actor still has its
// shapes in the order of the list. With A on and B and C off, C (2) goes first, then B (1); from
// the front, removing B would move C to 1 and the step for 2 would miss it.
void ShapeBuilder::release_disabled_shapes(px::Actor &actor, const ps3_name_collision::BodyShapes &shapes)
{
    for (size_t i = shapes.shapes.size(); i-- > 0;) // from the back: a release moves the shapes after it down
        if (!shapes.shapes[i].enabled_at_start && i < actor.shape_count())
            actor.release_shape(*actor.shape(uint32_t(i)));
}

void ShapeBuilder::draw(const Matrix4 &matrix, uint32_t color, LineObject3D &lines) const
{
    for (const Entry &entry : _shapes)
        draw_shape_desc(*entry.desc, matrix, color, lines);
}

} // namespace vko

namespace vko {

namespace {

// The checks of the builder report from its source at these lines, with
// these texts, as the messages of data errors always have.
constexpr const char *CHECK_SOURCE = "builder";
constexpr int UNSUPPORTED_LINE = 122;
constexpr int CONVEX_DATA_LINE = 378;
constexpr int MESH_DATA_LINE = 414;
constexpr int MESH_LIST_LINE = 417;
constexpr uint32_t MAX_HULL_POLYGONS = 32;
constexpr uint32_t MAX_HULL_VERTICES = 32;
constexpr uint32_t MESH_SMOOTH_SPHERE_COLLISIONS = 1;
constexpr uint32_t MESH_DOUBLE_SIDED = 2;
constexpr float DEFAULT_DENSITY = 1000.0f;
constexpr float MIN_HALF_EXTENT_M = 0.01f;
constexpr float RAG_SKIN_REDUCTION_CM = 2.0f;

// Names and values are matched by position: a new word needs its value at the same place in the
// list below, and both must stand before the closing empty name. Several words may share one
// value, as "sphere" and "box_in_sphere" do.
const idstring COLLISION_TYPE_NAMES[] = {idstring("sphere"), idstring("box"),      idstring("box_in_sphere"),
                                         idstring("convex"), idstring("none"),     idstring("mesh_mopp"),
                                         idstring("capsule"), idstring()};
const int32_t COLLISION_TYPE_VALUES[] = {ShapeParameters::SPHERE, ShapeParameters::BOX,  ShapeParameters::SPHERE,
                                         ShapeParameters::CONVEX, ShapeParameters::NONE, ShapeParameters::MESH,
                                         ShapeParameters::CAPSULE, ShapeParameters::NONE}; // "": as if not given

// A word of no shape kind leaves nothing to build the shape from: the file
// is refused. An empty word stays no word, as if the attribute were absent.
void check_collision_type(const Node &node, idstring attribute)
{
    if (!node.has_parameter(attribute) || node.parameter_ref(attribute).empty())
        return;
    const idstring word = node.parameter_idstring(attribute);
    const idstring *const end = std::end(COLLISION_TYPE_NAMES) - 1; // the list's end marker is no word
    if (std::find(std::begin(COLLISION_TYPE_NAMES), end, word) == end)
        throw DataError("[BodyBuilder] Unknown " + attribute.s() + " \"" + word.s() + "\" of object " +
                        node.parameter_ref(idstring("name")));
}

// Missing attributes leave p as it came, so the material and two_sided that load_element copied
// from the template hold unless the child gives its own.
void read_parameters(const Node &node, ShapeParameters &p)
{
    node.read_idstring(p.name, idstring("name"));
    check_collision_type(node, idstring("collision_type"));
    check_collision_type(node, idstring("type"));
    // "collision_type" wins; "type" is read only when the first is absent.
    if (!read_enum_attribute(node, idstring("collision_type"), COLLISION_TYPE_NAMES, COLLISION_TYPE_VALUES, p.type))
        read_enum_attribute(node, idstring("type"), COLLISION_TYPE_NAMES, COLLISION_TYPE_VALUES, p.type);
    node.read_float(p.mass, idstring("mass"));
    std::string material;
    if (node.read_string(material, idstring("material")) && PhysicsSettings::instance())
        p.material = PhysicsSettings::instance()->material_index(material);
    node.read_float(p.shell, idstring("shell"));
    node.read_float(p.padding, idstring("padding"));
    node.read_bool(p.two_sided, idstring("two_sided"));
    node.read_float(p.skin_width, idstring("skin_width"));
    node.read_bool(p.start_enabled, idstring("start_enabled"));
}

// Turns the template into one that reports but does not collide or get simulated. Clearing bit 1
// of the ray types 3 leaves 2, "phantom". The default flags 0x1322 gain NO_COLLISION and lose the
// mover and wheel bits, which leaves 0x1108. Fixed and editable motions are kept.
void make_phantom(BodyTemplate &t)
{
    t.ray_types &= ~1u;
    t.flags |= BodyTemplate::NO_COLLISION;
    if (t.motion == BodyTemplate::MOTION_DYNAMIC)
        t.motion = BodyTemplate::MOTION_KEYFRAMED; // a phantom follows its object, never simulated
    t.start_active = true;
    t.flags &= ~(BodyTemplate::COLLIDES_WITH_MOVER | BodyTemplate::PUSHED_BY_MOVER |
                 BodyTemplate::COLLISION_FORCE_FROM_MOVER | BodyTemplate::COLLIDES_WITH_WHEELS);
}

// Cooks the hull of the points and makes it a mesh; null when cooking fails.
px::ConvexMesh *cook_hull(const std::vector<px::Vec3> &points)
{
    // The description only borrows the points, which must stay in place until the cooking is done.
    // Since the hull is computed, they may come in any order and include inner ones.
    px::ConvexMeshDesc desc;
    desc.point_count = uint32_t(points.size());
    desc.points = points.data();
    desc.flags = px::CONVEX_COMPUTE_HULL;
    MemoryWriteBuffer cooked;
    if (!px::cook_convex_mesh(desc, cooked))
        return nullptr;
    MemoryReadBuffer in(cooked.data(), cooked.length());
    return px::create_convex_mesh(in);
}

// The mesh must not be null; make_convex tests for that first.
bool small_hull(const px::ConvexMesh *mesh)
{
    return mesh->polygon_count() <= MAX_HULL_POLYGONS && mesh->vertex_count() <= MAX_HULL_VERTICES;
}

// The type is tested before the cast to Model, and an object without geometry raises an assertion
// with the caller's line and text, so callers can use the reference without a test.
CollisionMeshDB::MeshGeometry &mesh_data(Object3D &object, int line, const char *text)
{
    CollisionMeshDB::MeshGeometry *mg =
        object.is_kind_of(Model::TYPE_ID) ? CollisionMeshDB::mesh_geometry(static_cast<Model &>(object)) : nullptr;
    if (!mg)
        raise_assertion(CHECK_SOURCE, line, "ga", text);
    return *mg;
}

} // namespace

// Answers false for an editor-only template outside the editor and for a child that matches no
// object. In the second case shapes of earlier children are already in the builder, and so is the
// template.
bool ShapeBuilder::load_element(const Node &element, const std::vector<Object3D *> &objects, Archive *cooked)
{
    phantom = element.name() == idstring("phantom");
    _template = std::make_unique<BodyTemplate>();
    _template->read(element);
    template_name = _template->name;
    if ((_template->flags & BodyTemplate::EDITOR_ONLY) && !Context::current_settings().editor)
        return false;
    if (phantom)
        make_phantom(*_template);
    else
        _template->ray_types &= ~2u;
    for (const Node &child : element.children()) {
        // Made anew for each child, so one child's mass or padding does not carry over to the
        // next.
        ShapeParameters parameters;
        parameters.material = _template->material;
        parameters.two_sided = (_template->flags & BodyTemplate::TWO_SIDED) != 0;
        read_parameters(child, parameters);
        std::vector<Object3D *> found;
        objects_by_pattern(objects, parameters.name, found);
        if (found.empty()) {
            WRN << "[BodyTemplate] No matches for object " << parameters.name.s();
            for (const Object3D *object : objects)
                WRN << object->name().s() << " ";
            WRN << std::endl;
            return false;
        }
        // Matching objects share the child's parameters, but each gets its own shape and the full
        // mass: mass 5 on three models matched by "wheel*" adds 15.
        for (Object3D *object : found)
            add_object(*object, parameters, cooked);
    }
    return true;
}

// The parameters come by value because the density is set here for the object. The first object
// becomes the root, and its world matrix the body's space, before any shape is fitted, since the
// fits depend on it.
void ShapeBuilder::add_object(Object3D &object, ShapeParameters parameters, Archive *cooked)
{
    if (_root && !Object3D::descends_from(&object, _root)) {
        WRN << "[Body] " << " object " << object.name().s() << " not linked to root " << _root->name().s() << " in "
            << template_name.s() << std::endl;
        if (object.parent()) {
            WRN << "--> the object could not be relinked, it is already linked to " << object.parent()->name().s()
                << std::endl;
        } else if (Object3D::descends_from(_root, &object)) {
            WRN << "--> the object could not be relinked, it is an ancestor of " << _root->name().s() << std::endl;
        } else {
            // Solves local * root world = object world for the local matrix, which is why the
            // root's inverse stands on the right.
            Matrix4 to_root = _root->world_matrix();
            to_root.invert();
            Matrix4 local = object.world_matrix() * to_root;
            object.link(_root);
            object.set_local_matrix(local); // it stays where it was in the world
            object.update_world_transform();
            WRN << "--> the object has been relinked to the root " << _root->name().s() << std::endl;
        }
    }
    if (!_root) {
        // The inverse is tried out first, because a matrix that can't be inverted would spoil
        // every shape mapped through it. In that case the identity is used, and body space is
        // world space.
        Matrix4 inverse = object.world_matrix();
        inverse.invert();
        if (!every_entry_nice(inverse)) {
            set_matrix(Matrix4());
            WRN << "[Body] NULL transform found in " << _source_name << std::endl;
        } else {
            set_matrix(object.world_matrix());
        }
        _root = &object;
    }
    // Index 0 is "none" and keeps the density already in the parameters, as does an index past the
    // end of the list.
    if (parameters.material != 0 && PhysicsSettings::instance()) {
        const auto &materials = PhysicsSettings::instance()->materials();
        if (size_t(parameters.material) < materials.size())
            parameters.density = materials[size_t(parameters.material)].density;
    }
    add_shape(object, parameters, cooked);
}

// Grows the body space box by the eight corners of a local one, since a rotated box is not bounded
// by its min and max corners alone. The bits of i choose the corner: i = 5 takes max.x, min.y and
// max.z. The result stays in centimetres.
void ShapeBuilder::extend_bounds(const Object3D &object, const Vector3 &min, const Vector3 &max)
{
    Matrix4 to_body = object.world_matrix() * _world_to_body;
    for (int i = 0; i < 8; ++i) {
        Vector3 p = Vector3{i & 1 ? max.x : min.x, i & 2 ? max.y : min.y, i & 4 ? max.z : min.z} * to_body;
        // A maximum below the minimum marks a box without points, and the first corner then sets
        // both. Equal values don't count as empty, so the second corner already extends the box.
        bool empty = _bounds_max.x < _bounds_min.x || _bounds_max.y < _bounds_min.y || _bounds_max.z < _bounds_min.z;
        for (int a = 0; a < 3; ++a) {
            _bounds_max[a] = empty ? p[a] : std::max(_bounds_max[a], p[a]);
            _bounds_min[a] = empty ? p[a] : std::min(_bounds_min[a], p[a]);
        }
    }
}

void ShapeBuilder::add_shape(Object3D &object, const ShapeParameters &p, Archive *cooked)
{
    float m = p.mass;
    // A skin width of -1 stands for the settings' value, or 0 without settings. The reduction for
    // template names starting with "rag" comes off a width given in the file too.
    float s = p.skin_width != -1.0f ? p.skin_width : PhysicsSettings::instance() ? PhysicsSettings::instance()->skin_width() : 0.0f;
    if (template_name.s().compare(0, 3, "rag") == 0)
        s -= RAG_SKIN_REDUCTION_CM;
    if (p.type != ShapeParameters::NONE && !object.is_kind_of(Model::TYPE_ID)) {
        WRN << "[BodyBuilder] Object " << object.name().s() << " is not a model. Cannot use it to create a body."
            << std::endl;
        return;
    }
    if (p.type == ShapeParameters::NONE && m <= 0.0f) // a point shape exists for its mass alone
        return;
    const BoundingVolume &bv = object.local_bounding_volume();
    // Half extents in metres, padded but without the skin. They weigh boxes, hulls and meshes; the
    // sphere and capsule fits replace these measures. A flat model of 50 x 50 x 0 cm half extents
    // counts as 0.5 x 0.5 x 0.01 m, with a volume of 0.02 and, at density 1000, a mass of 20.
    Vector3 h = (half_extents(bv) + Vector3{p.padding, p.padding, p.padding}) * CM_TO_M;
    for (int a = 0; a < 3; ++a)
        h[a] = std::max(h[a], MIN_HALF_EXTENT_M);
    ShapeMeasures measures = box_measures(h);
    extend_bounds(object, bv.min, bv.max);

    std::unique_ptr<px::ShapeDesc> desc;
    switch (p.type) {
    case ShapeParameters::NONE: desc = fit_point_sphere(object, p.padding, s, measures); break;
    case ShapeParameters::SPHERE: desc = fit_sphere(object, p.padding, s, measures); break;
    case ShapeParameters::BOX: desc = fit_box(object, p.padding, s); break;
    case ShapeParameters::CONVEX: desc = make_convex(object, p.padding, s); break;
    case ShapeParameters::MESH: desc = make_mesh(object, p.two_sided, cooked); break;
    case ShapeParameters::CAPSULE: desc = fit_capsule(object, p.padding, s, measures); break;
    default: raise_assertion(CHECK_SOURCE, UNSUPPORTED_LINE, "0", "Unsupported collision shape");
    }
    // A hull or mesh that could not be made leaves the object without a shape; loading goes on.
    if (!desc)
        return;
    add_measures(measures);

    const float density = p.density > 0.0f ? p.density : DEFAULT_DENSITY;
    // A negative mass means it is to be worked out, from the shell if there is one and otherwise
    // from the volume. The shell is a thickness in centimetres: 0.5 over an area of 2 at density
    // 1000 weighs 0.01 * 0.5 * 2 * 1000 = 10.
    if (m < 0.0f && p.shell > 0.0f)
        m = p.shell * measures.area * density * CM_TO_M;
    if (m < 0.0f) {
        m = measures.volume * density;
        if (p.type == ShapeParameters::MESH) // a triangle mesh has no volume the layer could weigh
            desc->mass = m;
        else
            desc->density = density;
    } else {
        desc->mass = m;
    }
    // Not finite or negative: the file's numbers (padding, mass, skin) or the
    // model's box are damaged, and no body could be made of it.
    if (!desc->is_valid())
        throw DataError("[BodyBuilder] Could not create a valid shape from " + object.name().s() + " in " +
                        data_path(_source_name));
    // A point shape is never enabled at the start, so release_disabled_shapes takes it off the
    // actor whatever "start_enabled" says.
    add_entry(std::move(desc), object.name(), p.start_enabled && p.type != ShapeParameters::NONE);
    _mass += m;
}

std::unique_ptr<px::ShapeDesc> ShapeBuilder::make_convex(Object3D &object, float padding, float skin)
{
    CollisionMeshDB::MeshGeometry &mg = mesh_data(
        object, CONVEX_DATA_LINE,
        "[ShapeBuilder::make_convex] Failed getting access to vertex and index data from model.");
    const Vector3 centre = box_centre(object.local_bounding_volume());
    const Matrix4 to_body = object.world_matrix() * _world_to_body;
    std::vector<px::Vec3> points;
    for (const Vector3 &position : mg.positions()) {
        Vector3 away = position - centre;
        // Each vertex moves straight away from the box centre by padding plus skin. With the
        // centre at 0 and a growth of 2, (3, 4, 0) has length 5 and goes to (4.2, 5.6, 0). A
        // vertex on the centre has no direction and stays.
        Vector3 grown = away.length() < TINY ? position : position + normalized_or_zero(away) * (padding + skin);
        points.push_back(to_nx_vector((grown * to_body) * CM_TO_M));
    }
    Physics::fetch_world_scene();
    px::ConvexMesh *mesh = cook_hull(points);
    if (mesh && !small_hull(mesh)) {
        px::Mesh::release(mesh);
        mesh = cook_hull(points); // the same description once more
        if (mesh && !small_hull(mesh)) {
            px::Mesh::release(mesh);
            mesh = nullptr;
            WRN << "[ShapeBuilder] Hull of " << object.name().s() << " in " << _source_name
                << " has more than 32 vertices or faces: no shape" << std::endl;
        }
    }
    if (!mesh)
        return nullptr;
    // From here the builder owns the mesh and its destructor releases it; hulls that were too
    // large were released above and never get here.
    _convex_meshes.push_back(mesh);
    auto desc = std::make_unique<px::ConvexShapeDesc>();
    desc->mesh = mesh;
    // Starting values: add_shape overwrites either the density or the mass, depending on whether a
    // mass was given.
    desc->density = 1.0f;
    desc->mass = -1.0f;
    desc->skin_width = -1.0f;
    return desc;
}

// Neither padding nor skin is applied to a triangle mesh. Vertices cooked here are already in body
// space, so the description's pose is left alone.
std::unique_ptr<px::ShapeDesc> ShapeBuilder::make_mesh(Object3D &object, bool two_sided, Archive *cooked)
{
    px::TriangleMesh *mesh = nullptr;
    if (cooked && Archive::valid(*cooked)) { // an object file read by path has an unopened one: cook here
        mesh = Physics::instance() ? Physics::instance()->load_cooked_triangle_mesh(*cooked, object.name().s())
                                   : load_cooked_triangle_mesh(*cooked, object.name().s());
    } else {
        CollisionMeshDB::MeshGeometry &mg = mesh_data(
            object, MESH_DATA_LINE, "[ShapeBuilder::make_mesh] Failed getting access to vertex and index data from model.");
        if (mg.indices()->primitive_kind != CollisionMeshDB::TRIANGLE_LIST)
            raise_assertion(CHECK_SOURCE, MESH_LIST_LINE, "indices->type() == IndexProducer::TRIANGLE_LIST", "");
        const Matrix4 to_body = object.world_matrix() * _world_to_body;
        std::vector<px::Vec3> points;
        for (const Vector3 &position : mg.positions())
            points.push_back(to_nx_vector((position * to_body) * CM_TO_M));
        px::TriangleMeshDesc desc;
        desc.point_count = uint32_t(points.size());
        desc.points = points.data();
        // Three indices make a triangle, and the division drops an incomplete one at the end: 7
        // indices give 2 triangles.
        desc.triangle_count = uint32_t(mg.index_list().size() / 3);
        desc.triangle_stride = 6; // three 16-bit indices
        desc.triangles = mg.index_list().data();
        desc.flags = px::MESH_16_BIT_INDICES | px::MESH_HARDWARE;
        Physics::fetch_world_scene();
        MemoryWriteBuffer out;
        if (px::cook_triangle_mesh(desc, out)) {
            MemoryReadBuffer in(out.data(), out.length());
            mesh = px::create_triangle_mesh(in);
        }
    }
    if (!mesh)
        return nullptr;
    _triangle_meshes.push_back(mesh);
    auto desc = std::make_unique<px::TriangleMeshShapeDesc>();
    desc->mesh = mesh;
    desc->density = 1.0f;
    desc->mass = -1.0f;
    desc->skin_width = 0.0f;
    desc->mesh_flags = MESH_SMOOTH_SPHERE_COLLISIONS | (two_sided ? MESH_DOUBLE_SIDED : 0);
    return desc;
}

// Appends the matches to out in the order of objects, without clearing it. Only a '*' at the end
// is special: "wheel*" finds "wheel" and "wheel_fl", but not "whe", and "*" alone finds every
// object. An empty pattern finds none.
void objects_by_pattern(const std::vector<Object3D *> &objects, idstring pattern, std::vector<Object3D *> &out)
{
    if (pattern == idstring())
        return;
    std::string wanted = pattern.s();
    const bool prefix = !wanted.empty() && wanted.back() == '*';
    if (prefix)
        wanted.pop_back();
    for (Object3D *object : objects) {
        const std::string &own = object->name().s();
        if (prefix ? own.compare(0, wanted.size(), wanted) == 0 : own == wanted)
            out.push_back(object);
    }
}

} // namespace vko
