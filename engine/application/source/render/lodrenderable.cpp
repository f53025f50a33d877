#include "render/lodrenderable.h"

#include "scene/scenemodel.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/render/model.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>

#include "lauxlib.h"

namespace vko {

namespace {

// The render interface's level-of-detail scale; the null one has no view
// information to scale by.
constexpr float LOD_SCALE = 1.0f;

constexpr const char *SOURCE = "lodrenderableobject";
constexpr int NO_ORIENTATION_LINE = 32;

bool in_level_band(const LodRenderable::Step &step, int32_t level)
{
    return step.min_level <= level && level <= step.max_level;
}

} // namespace

void LodRenderable::add_step(Renderable *object, float max_distance, int32_t min_level, int32_t max_level,
                             float fade_start)
{
    if (max_distance == LAST_STEP_MAXIMUM) // files mark the farthest step so: it reaches any distance
        max_distance = UNBOUNDED;
    Step step{object, max_distance, -UNBOUNDED, min_level, max_level, fade_start};
    // A maximum equal to the last one's goes after it: dropping the step
    // would lose an object the file asked for.
    if (_steps.empty() || max_distance >= _steps.back().max_distance) {
        if (!_steps.empty())
            step.min_distance = _steps.back().max_distance;
        _steps.push_back(step);
    } else {
        auto next = std::find_if(_steps.begin(), _steps.end(),
                                 [&](const Step &s) { return s.max_distance > max_distance; });
        next->min_distance = max_distance;
        if (next != _steps.begin())
            step.min_distance = std::prev(next)->max_distance;
        _steps.insert(next, step);
    }
    if (auto *renderable = dynamic_cast<RenderableObject3D *>(object)) {
        renderable->set_light_sorter(light_sorter());
        if (_orientation_object == nullptr) // without one named, the first step places the renderable
            set_orientation_object(renderable);
    }
    // One step casting shadows makes the whole object a caster, whatever step shows.
    if (auto *model = dynamic_cast<Model *>(object); model != nullptr && model->cast_shadows())
        _shadow_caster = true;
}

void LodRenderable::set_orientation_object(Object3D *object)
{
    _orientation_object = object;
    link(object);
}

float LodRenderable::view_distance() const
{
    const Camera *camera = RenderingEnvironment::instance()->current().camera;
    const Vector3 p = _orientation_object->world_matrix().translation();
    const Matrix4 &v = camera->view_matrix();
    // Depth along the view axis, not the straight distance: steps switch in planes across the view.
    const float depth = p.x * v.m[0][2] + p.y * v.m[1][2] + p.z * v.m[2][2] + v.m[3][2];
    float d = depth * LOD_SCALE;
    if (_distance_mode == 1) // to the near side of its bounds: big objects refine sooner
        d -= _orientation_object->local_bounding_volume().radius;
    return d;
}

Renderable *LodRenderable::select_step(bool keep_current)
{
    if (keep_current && _current >= 0)
        return _steps[size_t(_current)].object;
    if (_steps.empty() || _orientation_object == nullptr)
        return nullptr;
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    if (environment == nullptr || environment->current().camera == nullptr)
        return nullptr; // no view, no distance
    const float d = view_distance();
    const int32_t level = _scene_model->lod();
    if (_current >= 0) {
        const Step &current = _steps[size_t(_current)];
        // The step shown stays while d is within its band, its upper edge included:
        // an object on the edge does not flicker between two steps.
        if (current.min_distance < d && d <= current.max_distance && in_level_band(current, level)) {
            apply_fade(current, d);
            return current.object;
        }
    }
    int32_t distance_step = -1, level_step = -1;
    for (size_t i = 0; i < _steps.size(); ++i) {
        if (distance_step < 0 && d < _steps[i].max_distance) // strict: a fresh choice needs d below it
            distance_step = int32_t(i);
        if (level_step < 0 && in_level_band(_steps[i], level))
            level_step = int32_t(i);
    }
    if (distance_step < 0)
        _current = -1;
    else
        _current = in_level_band(_steps[size_t(distance_step)], level) ? distance_step : level_step;
    // The scene model updates at the level the distance asks for; the step
    // shown follows its current level until it gets there.
    if (distance_step >= 0 && !keep_current)
        _scene_model->request_lod(_steps[size_t(distance_step)].max_level);
    if (_current < 0)
        return nullptr;
    apply_fade(_steps[size_t(_current)], d);
    return _steps[size_t(_current)].object;
}

void LodRenderable::apply_fade(const Step &step, float distance) const
{
    if (step.fade_start <= 0)
        return;
    auto *model = dynamic_cast<Model *>(step.object);
    if (model == nullptr || model->bones == nullptr) // the fade blends the skin out; nothing else fades
        return;
    float weight = 1.0f;
    if (distance > step.fade_start)
        weight = std::clamp(1.0f - (distance - step.fade_start) / (step.max_distance - step.fade_start), 0.0f, 1.0f);
    model->bones->set_blend_weight(weight);
}

void LodRenderable::render(RenderDevice *device)
{
    if (Renderable *chosen = select_step(false))
        chosen->render(device);
}

void LodRenderable::set_light_sorter(LightSorter *light_sorter)
{
    RenderableObject3D::set_light_sorter(light_sorter);
    for (const Step &step : _steps)
        if (auto *renderable = dynamic_cast<RenderableObject3D *>(step.object))
            renderable->set_light_sorter(light_sorter);
}

void LodRenderable::culled_models(std::vector<Model *> &models) const
{
    for (const Step &step : _steps)
        if (auto *model = dynamic_cast<Model *>(step.object))
            models.push_back(model);
}

const BoundingVolume &LodRenderable::local_bounding_volume() const
{
    if (_orientation_object == nullptr)
        raise_assertion(SOURCE, NO_ORIENTATION_LINE, "_orientation_object", "No orientation object");
    return _orientation_object->local_bounding_volume();
}

RenderableObject3D *LodRenderable::get_object(uint32_t index) const
{
    auto *renderable = dynamic_cast<RenderableObject3D *>(_steps[index].object);
    if (renderable == nullptr)
        ERR << "[LodRenderable] Lod step: " << index << " not of type RenderableObject3D in object: "
            << name().c_str() << std::endl;
    return renderable;
}

namespace {

// get_object(index) -> RenderableObject3D or nil
int script_get_object(lua_State *L, LodRenderable &lod)
{
    const lua_Number index = luaL_checknumber(L, 2);
    if (!(index >= 0 && index < lua_Number(lod.num_objects())))
        return luaL_error(L, "[LodRenderable] Lod step index out of range: %f", double(index));
    RenderableObject3D *object = lod.get_object(uint32_t(index));
    if (object == nullptr)
        lua_pushnil(L);
    else
        object->push(L);
    return 1;
}

} // namespace

void ScriptBinding<LodRenderable>::methods(ScriptMethods<LodRenderable> &m)
{
    // num_objects() -> number
    m.method<&LodRenderable::num_objects>("num_objects");
    // get_object(index) -> RenderableObject3D or nil
    m.custom<&script_get_object>("get_object");
}

} // namespace vko
