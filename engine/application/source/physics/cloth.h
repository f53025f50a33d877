#pragma once

// One simulated piece of cloth of a scene model, drawn as a model next to
// the model's other objects. Its single atom shows the source model's
// first atom with the physics cloth's current shape: the physics layer
// writes the shape into receive buffers (set A); a threaded renderer reads
// a copy (set B) taken at the render-state sync, so it never reads what
// the simulation writes. Three producers present the buffers as render
// geometry. The cloth knows its unit only as a BodyOwner.

#include "veskox/math/vector3.h"
#include "veskox/render/model.h"

struct lua_State;

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {
struct ClothDesc;
class GeometryProducer;
class IndexProducer;
class PhysicsScene;
namespace px {
class Cloth;
struct MeshData;
}
} // namespace vko

namespace ps3_name_collision {

class Body;
class BodyOwner;
class Cloth;

} // namespace ps3_name_collision

namespace vko {
VKO_SCRIPT_CLASS(ps3_name_collision::Cloth, "Cloth", Model);
}

namespace ps3_name_collision {

class Cloth : public vko::Model, public vko::ScriptReference<Cloth> {
public:
    static constexpr uint32_t TYPE_ID = 0x6EB83882;
    VKO_SCRIPT_OBJECT(Cloth, push_cached_handle)
    // The physics cloth's flag that holds it still.
    static constexpr uint32_t STATIC_FLAG = 1u << 1;
    // The render-state flag that carries the shape to the render side.
    static constexpr uint32_t SHAPE_CHANGED = 32;
    // The attachment flags of the physics layer.
    static constexpr int32_t ATTACH_TWOWAY = 1, ATTACH_TEARABLE = 2;

    // What the physics layer writes: positions in metres, world space.
    struct Vertex {
        float position[3];
        float normal[3];
    };
    struct MeshBuffers {
        uint32_t vertex_count = 0;
        std::vector<Vertex> vertices;
        uint32_t index_count = 0;
        std::vector<uint16_t> indices;
        uint32_t parent_index_count = 0;
        std::vector<uint32_t> parent_indices; // the vertex each was torn from; itself when not torn
    };
    class ClothVertexProducer;
    class ClothExtraProducer;
    class ClothIndexProducer;

    // The description and the source model outlive the cloth; the scene
    // may be null. The bounding radius is in cm.
    Cloth(vko::PhysicsScene *scene, const vko::ClothDesc &description, vko::Model &source, float bounding_radius);
    ~Cloth() override;
    Cloth(const Cloth &) = delete;
    Cloth &operator=(const Cloth &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || vko::Model::is_kind_of(type_id); }
    bool is_type(uint32_t id) const override { return id == TYPE_ID; }

    const vko::ClothDesc &description() const;
    vko::Model &source_model() const;
    float bounding_radius() const;
    // Set by the unit spawn before the cloth becomes simulated; null before.
    BodyOwner *unit() const;
    void set_unit(BodyOwner *unit);

    // Null while not simulated; the physics scene holds it.
    vko::px::Cloth *physics_cloth() const;
    void set_physics_cloth(vko::px::Cloth *cloth);
    // Simulated and not held still: the scene model keeps moving.
    bool active() const;
    // cm, the maximum corner first: what the physics cloth reported last,
    // empty (max -1, min 1) for a cloth never simulated.
    struct Bounds {
        vko::Vector3 max{-1.0f, -1.0f, -1.0f};
        vko::Vector3 min{1.0f, 1.0f, 1.0f};
    };
    const Bounds &world_bounds();
    // The body of the unit's scene model of the name; null without one.
    Body *model_body(vko::idstring name) const;

    // Makes the physics cloth (static until thawed) or releases it; nothing
    // without a physics scene.
    void set_simulated(bool simulated);
    // The scene is going: the physics cloth goes before it, and the cloth
    // is never simulated again. Nothing for a cloth of another scene. The
    // unit is not told: it may be gone already, its model waiting for the
    // frame's end.
    void leave_scene(const vko::PhysicsScene &scene);
    bool has_mesh() const;
    bool is_static() const;
    void freeze();
    // Also keeps the unit awake a while.
    void unfreeze();
    void wake_up(float wake_counter);
    // The description's iterations under the tweak's multiplier, at least 1.
    static uint32_t solver_iterations(uint32_t iterations, float multiplier);

    // Follows the source, moves the valid bounds, blows with the wind.
    void update_animation() override;
    void add_dependencies(std::vector<vko::Animatable *> &list) override;

    // A hit of the endless ray from `from` toward `to`, cm.
    struct Hit {
        Cloth *cloth = nullptr;
        vko::Vector3 position;
        int32_t vertex = -1;
        float distance = 0.0f;
    };
    bool raycast(const vko::Vector3 &from, const vko::Vector3 &to, Hit &hit);
    // The table scripts get: position, vertex, cloth, distance.
    static void push_hit(lua_State *L, const Hit &hit);
    // cm/s2, added to the wind every frame.
    void set_external_acceleration(const vko::Vector3 &acceleration);
    const vko::Vector3 &external_acceleration() const;
    // The vertices the physics cloth wrote last.
    uint32_t vertex_count() const;

    // Queued changes of the physics cloth; nothing while not simulated or
    // for a vertex past the current count. Positions in cm, world.
    void attach_vertex_to_position(int32_t vertex, const vko::Vector3 &position);
    void attach_to_body(Body &body, bool two_way, bool tearable);
    void attach_vertex_to_body(int32_t vertex, Body &body, const vko::Vector3 &position, bool two_way, bool tearable,
                               bool transform);
    void attach_to_colliding_bodies(bool two_way, bool tearable);
    // Pins the vertex where it is now.
    void attach_vertex(int32_t vertex);
    void detach_vertex(int32_t vertex);
    void detach_from_body(Body &body);
    void add_velocity_change_at_vertex(int32_t vertex, const vko::Vector3 &velocity);
    // Only says, once per cloth, that it does nothing.
    void add_velocity_change_at_pos();
    void add_radial_velocity_change(const vko::Vector3 &position, float magnitude, float radius);
    void tear_vertex(int32_t vertex, const vko::Vector3 &normal);
    // The triangles (and valid bounds) in the opaque colour of the components.
    void debug_draw(float red, float green, float blue);
    static uint32_t debug_color(float red, float green, float blue);
    // The vertex of the last attachment made with transform, -1 for none.
    int32_t anchor_vertex() const;
    Body *anchor_body() const;

    // Set A as the physics layer is to write it, handed over with the
    // description when the cloth becomes simulated.
    const vko::px::MeshData &mesh_data() const;
    // Set A (what the physics layer writes) and the render side's current set.
    MeshBuffers &buffers();
    const MeshBuffers &render_buffers() const;
    bool has_render_copy() const;
    vko::GeometryProducer &vertex_producer();
    vko::GeometryProducer &extra_producer();
    vko::IndexProducer &cloth_index_producer();

    // The atom counts from set A, then the model's own render.
    void render(vko::RenderDevice *device) override;
    // The model's sync; flag 32 copies A into B where B exists.
    void sync(uint32_t flags) override;

private:
    // Out of the physics scene and the cloth manager.
    void release_physics();
    // Released, with nothing left to draw.
    void empty_shape();

    struct State;
    std::unique_ptr<State> _state;
};

} // namespace ps3_name_collision
