#pragma once

// An object file's "cloth" element read into what one piece of cloth needs:
// the physics cloth description with its material values and flags, the
// cooked mesh (a model's triangles or a generated grid), named vertex
// groups and the attachments made each time the cloth becomes simulated.
// After reading nothing changes it but the valid bounds and their flag,
// which the cloth's creation sets.

#include "platform/physx/cloth.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace ps3_name_collision {
class BodyOwner;
class Cloth;
} // namespace ps3_name_collision

namespace vko {

class GeometryAccessor;
class Model;
class Node;
class PersistentObject;
class PhysicsScene;

struct ClothDesc {
    // The physics layer's cloth flags.
    enum Flag : uint32_t {
        PRESSURE = 1,
        DISABLE_COLLISION = 4,
        SELF_COLLISION = 8,
        GRAVITY = 32,
        BENDING = 64,
        BENDING_ORTHO = 128,
        DAMPING = 256,
        COLLISION_TWOWAY = 512,
        TRIANGLE_COLLISION = 2048,
        TEARABLE = 4096,
        HARDWARE = 8192,
        COMDAMPING = 16384,
        VALIDBOUNDS = 32768,
    };
    // 16-bit indices name at most this many vertices.
    static constexpr size_t VERTEX_LIMIT = 65536;
    // Every step runs them over every link of the cloth. Cloths stiffen
    // little past the SDK's default of 5; 25 times that is no sane file's.
    static constexpr int32_t MAX_SOLVER_ITERATIONS = 128;

    struct VertexGroup {
        idstring name;
        uint32_t color = 0; // ARGB
        std::vector<uint32_t> vertices;
    };
    struct Attachment {
        int32_t vertex = -1;
        int32_t group = -1;
        idstring body; // empty: a fixed point in the world
        bool two_way = false;
        bool tearable = false;
        bool transform = false;
    };
    using ObjectMap = std::map<idstring, PersistentObject *>;

    ClothDesc();
    ~ClothDesc();
    ClothDesc(const ClothDesc &) = delete;
    ClothDesc &operator=(const ClothDesc &) = delete;

    // Raises the engine error when the mesh cannot be built.
    void read(const Node &element, const ObjectMap &objects);
    // Sizes and offset in cm.
    void make_grid_cloth(float width, float height, float distance, const Vector3 &offset);
    void make_mesh_cloth(Model &model, const Vector3 &offset);
    // The first group of the name; one shared empty list when there is none.
    const std::vector<uint32_t> &vertex_group(idstring group_name) const;
    // On a cloth that has just become simulated; m is its source model's
    // world matrix.
    void apply_attachments(ps3_name_collision::Cloth &cloth, const Matrix4 &m) const;
    // A cloth shown by the source object; sets the valid bounds and their
    // flag from where the object stands now. The scene may be null.
    std::unique_ptr<ps3_name_collision::Cloth> create_cloth(PhysicsScene *scene, Model &source);

    px::ClothDesc physx;
    float wind_coefficient = 1.0f;
    float bounds_scale = 2.0f;
    idstring name;
    idstring mesh_object;
    std::vector<px::Vec3> positions; // metres
    std::vector<uint16_t> indices;   // three per triangle
    std::vector<VertexGroup> groups;
    std::vector<Attachment> attachments;
    bool in_master_scene = false;
    bool only_explicit_collisions = false;
    bool cannot_freeze = false;

private:
    void read_attributes(const Node &element);
    void read_children(const Node &element);
    void read_mesh(const Node &element, const ObjectMap &objects);
    void check_mesh() const;
    void cook();
    void fill_groups_by_color(GeometryAccessor &accessor);
};

} // namespace vko
