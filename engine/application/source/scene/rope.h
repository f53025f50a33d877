#pragma once

// A rope: a tube along points a script gives, hung from an object of its
// scene model and drawn with fewer sides the farther it is from the camera.
// The main thread writes the points; the render side builds the triangle
// mesh from them under the rope's lock. Under a threaded renderer the two
// sides keep a record each, exchanged only when the freezer syncs the rope;
// otherwise they share one.

#include "scene/ropedescription.h"
#include "veskox/math/vector2.h"
#include "veskox/math/vector3.h"
#include "veskox/render/model.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class GeometryProducer;
class IndexProducer;
class Material;
class Rope;
VKO_SCRIPT_CLASS(Rope, "Rope", Model);

class Rope : public Model, public ScriptReference<Rope> {
public:
    static constexpr uint32_t TYPE_ID = 0xA3A77296;
    VKO_SCRIPT_OBJECT(Rope, push_cached_handle)
    // Render-state flags: the points go to the render side, the mesh is rebuilt.
    static constexpr uint32_t POINTS_CHANGED = 8;
    static constexpr uint32_t REBUILD_MESH = 16;
    // The mesh's indices are 16 bits wide.
    static constexpr size_t VERTEX_LIMIT = 65536;

    // What one side keeps of the rope's shape, in the rope's coordinates.
    struct RopePoints {
        float view_distance = 0.0f;
        int32_t side_count = 0;
        std::vector<Vector3> control_points;
    };

    // The tube, one entry per vertex in each array but the indices (three per triangle).
    struct Mesh {
        std::vector<Vector3> positions, normals;
        std::vector<Vector3> around, along; // the tangent frame: around the tube, along it
        std::vector<Vector2> uvs;           // u along the rope, v around it
        std::vector<uint16_t> indices;
    };

    class RopeVertexProducer;
    class RopeIndexProducer;
    class RopeShaderParameters;

    // Linked under the orientation object (none: a root); the material may
    // be null. The description and the scene model outlive the rope.
    Rope(const RopeDescription &description, Object3D *orientation_object, Material *material,
         ps3_name_collision::SceneModel *scene_model);
    ~Rope() override;
    Rope(const Rope &) = delete;
    Rope &operator=(const Rope &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || Model::is_kind_of(type_id); }
    bool is_type(uint32_t id) const override { return id == TYPE_ID; }

    // The vertices the points would give at the description's subdivision,
    // the rope's origin counted: what set_control_points may not reach.
    uint64_t vertices_for(size_t world_point_count) const;
    // World positions; the rope runs from its origin through them (or
    // through them to its origin). Consecutive points closer than 0.00001
    // are kept once. Refreshes bounds, side count and the model's moving state.
    void set_control_points(const std::vector<Vector3> &world_points);
    void debug_draw_toggle();
    void debug_print_toggle();
    idstring rope_name() const { return _description.name; }
    const RopeDescription &description() const { return _description; }

    // The render side: rebuilds the mesh when asked, takes the view distance
    // of the current camera, and hands the atom over when it has a triangle.
    void render(RenderDevice *device) override;
    // The base's sync; POINTS_CHANGED hands the points over (and the view
    // distance back), REBUILD_MESH asks the next render to build.
    void sync(uint32_t flags) override;
    // The transform update, then POINTS_CHANGED to the freezer.
    void update_animation() override;
    // The mesh of the reading record; raises the engine's error on a value
    // that is not finite, the arrays keeping what was written.
    void build_mesh();

    const RopePoints &writing_points() const;
    const RopePoints &reading_points() const;
    bool has_own_reading_points() const;
    const Mesh &mesh() const;
    bool rebuild_requested() const;
    bool debug_lines() const;
    bool debug_print() const;
    const RenderAtomRecord &atom() const;
    GeometryProducer &vertex_producer();
    IndexProducer &index_producer_of();

private:
    struct State;
    void take_world_points();
    void compute_bounds();
    void choose_side_count();
    void draw_debug() const;

    const RopeDescription &_description;
    std::unique_ptr<State> _state;
};

} // namespace vko
