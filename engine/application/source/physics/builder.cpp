#include "physics/builder.h"

#include "physics/physicssettings.h"
#include "physics/pose.h"
#include "physics/shapedrawing.h"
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

ShapeMeasures box_measures(const Vector3 &h)
{
    return {h.length(), 8.0f * (h.x * h.y + h.y * h.z + h.x * h.z), 8.0f * h.x * h.y * h.z};
}

ShapeMeasures capsule_measures(float r, float h)
{
    return {2.0f * r + h, (4.0f * PI * r + 2.0f * PI * h) * r, (4.0f / 3.0f * PI * r + PI * h) * r * r};
}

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

ShapeBuilder::~ShapeBuilder() = default;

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
    desc->local_pose = to_nx_pose(object.world_matrix() * _world_to_body);
    desc->radius = (skin + POINT_SPHERE_CORE_CM) * CM_TO_M;
    measures = sphere_measures(POINT_SPHERE_CORE_CM * CM_TO_M);
    return desc;
}

std::unique_ptr<px::SphereShapeDesc> ShapeBuilder::fit_sphere(const Object3D &object, float padding, float skin,
                                                              ShapeMeasures &measures) const
{
    auto desc = std::make_unique<px::SphereShapeDesc>();
    desc->local_pose = to_nx_pose(object.world_matrix() * _world_to_body);
    float radius = object.local_bounding_volume().radius + padding + skin;
    desc->radius = radius * CM_TO_M;
    measures = sphere_measures((radius - skin) * CM_TO_M);
    return desc;
}

std::unique_ptr<px::BoxShapeDesc> ShapeBuilder::fit_box(const Object3D &object, float padding, float skin) const
{
    const BoundingVolume &bv = object.local_bounding_volume();
    Matrix4 to_body = object.world_matrix() * _world_to_body;
    Vector3 h = half_extents(bv);
    auto desc = std::make_unique<px::BoxShapeDesc>();
    for (int a = 0; a < 3; ++a)
        (&desc->dimensions.x)[a] = std::max(h[a] + padding + skin, skin) * CM_TO_M;
    to_body.set_translation(box_centre(bv) * to_body);
    desc->local_pose = to_nx_pose(to_body);
    return desc;
}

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
    float half_length = std::max(e[longest] - e[shortest], MIN_CAPSULE_HALF_LENGTH_CM);
    Vector3 axis{0, 0, 0};
    axis[longest] = half_length;
    Vector3 p0 = (box_centre(bv) - axis) * to_body, p1 = (box_centre(bv) + axis) * to_body;

    auto desc = std::make_unique<px::CapsuleShapeDesc>();
    desc->radius = radius * CM_TO_M;
    desc->height = (p1 - p0).length() * CM_TO_M;
    desc->local_pose.M = capsule_frame(p1 - p0);
    desc->local_pose.t = to_nx_vector((p0 + p1) * 0.5f * CM_TO_M);
    measures = capsule_measures(desc->radius - skin * CM_TO_M, desc->height);
    return desc;
}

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
        luaL_error(L, "Unknown shape type '%s': expected sphere, box or capsule", type);
        return;
    }
    add_measures(measures);
    desc->density = SCRIPT_DENSITY;
    if (!desc->is_valid())
        return;
    _mass += measures.volume * SCRIPT_DENSITY;
    add_entry(std::move(desc), idstring(name), true);
}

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

void ShapeBuilder::draw(const Matrix4 &matrix, uint32_t color, LineObject3D &lines) const
{
    for (const Entry &entry : _shapes)
        draw_shape_desc(*entry.desc, matrix, color, lines);
}

} // namespace vko
