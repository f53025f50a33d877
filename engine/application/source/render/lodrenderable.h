#pragma once

// A renderable with no geometry of its own: a list of level-of-detail steps,
// each a renderable of the same scene model serving a band of view
// distances and of detail levels, and render goes to the step that fits.
// Picking a step also lowers the scene model's requested detail level.

#include "scene/cullingmanager.h"

#include "veskox/render/renderableobject3d.h"

#include <cstdint>
#include <vector>

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class LodRenderable;
VKO_SCRIPT_CLASS(LodRenderable, "LodRenderable", RenderableObject3D);

class LodRenderable : public RenderableObject3D, public ScriptReference<LodRenderable>, public CulledLod {
public:
    static constexpr uint32_t TYPE_ID = 0x203E7706;
    VKO_SCRIPT_OBJECT(LodRenderable, push_cached_handle)
    static constexpr float UNBOUNDED = 3.4028235e38f;
    // add_step's maximum for the last, unbounded step.
    static constexpr float LAST_STEP_MAXIMUM = -1.0f;

    struct Step {
        Renderable *object = nullptr; // the scene model owns it
        float max_distance = 0;       // served up to and including this
        float min_distance = 0;       // served strictly above this
        int32_t min_level = 0;
        int32_t max_level = 0;
        float fade_start = 0;         // above 0: the skin fades out towards max_distance
    };

    explicit LodRenderable(ps3_name_collision::SceneModel *scene_model) : _scene_model(scene_model) {}

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || RenderableObject3D::is_kind_of(type_id); }
    bool is_type(uint32_t id) const override { return id == TYPE_ID; }

    // Keeps the steps sorted by maximum distance.
    void add_step(Renderable *object, float max_distance, int32_t min_level, int32_t max_level, float fade_start);
    // The chosen step's renderable, or null.
    Renderable *select_step(bool keep_current);
    void render(RenderDevice *device) override;
    void set_light_sorter(LightSorter *light_sorter) override;
    // The orientation object's; raises without one.
    const BoundingVolume &local_bounding_volume() const override;

    // Linked to as its child; whose position measures the view distance.
    void set_orientation_object(Object3D *object);
    Object3D *orientation_object() const { return _orientation_object; }
    // 1 measures to the near side of the orientation object's sphere.
    void set_distance_mode(int32_t mode) { _distance_mode = mode; }
    bool shadow_caster() const { return _shadow_caster; }
    const std::vector<Step> &steps() const { return _steps; }
    const Step *current_step() const { return _current < 0 ? nullptr : &_steps[size_t(_current)]; }

    // What culling asks of it.
    void culled_models(std::vector<Model *> &models) const override;
    bool culled_shadow_caster() const override { return _shadow_caster; }
    Renderable *choose_culled_step(bool keep) override { return select_step(keep); }

    uint32_t num_objects() const { return static_cast<uint32_t>(_steps.size()); }
    // Null, with a log line, for a step of another kind.
    RenderableObject3D *get_object(uint32_t index) const;

private:
    float view_distance() const;
    void apply_fade(const Step &step, float distance) const;

    bool _shadow_caster = false;
    ps3_name_collision::SceneModel *_scene_model;
    Object3D *_orientation_object = nullptr;
    int32_t _distance_mode = 0;
    std::vector<Step> _steps;
    int32_t _current = -1; // an index: inserting a step moves the others
};

} // namespace vko
