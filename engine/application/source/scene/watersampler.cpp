/*
 * Answers what a water surface looks like at a point, and where a segment crosses it, from wave
 * values held in a material. A description read from a config node holds only names; the sampler
 * looks them up when it is built, then hands queries to its wave model together with the surface
 * object's current height, or answers as flat water without one. The wave model reloads its
 * numbers at the first query of a frame and reuses them until the next. Both keep references into
 * the description, so it must outlive them.
 */
#include "scene/watersampler.h"

#include "scene/scenemodel.h"

#include "veskox/config/node.h"
#include "veskox/math/matrix4.h"
#include "veskox/render/material.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>

namespace vko {

namespace {

// Starts the raised messages, as in "watersampler:62 _material". The tests compare that text in
// full, so this name and the numbers below are part of the expected output.
constexpr const char *SOURCE = "watersampler";
// The lines the construction checks report.
constexpr int MATERIAL_LINE = 62, VELOCITY_SCALE_LINE = 64, LIFT_SCALE_LINE = 65, BACKDRAFT_SCALE_LINE = 66;
constexpr float TWO_PI = 6.2831855f;
// Serves twice: vectors shorter than this count as zero, and the sum of wave lengths starts from
// it so that dividing by the sum never divides by zero.
constexpr float MIN_LENGTH = 0.0001f;

// The timer manager's frame counter, stepped once a frame; where no frame
// runs (tools and tests) it stands still, so the material is read once.
int64_t current_frame()
{
    const TimerManager *timers = TimerManager::existing_instance();
    return timers != nullptr ? int64_t(timers->frame_counter()) : 0;
}

// A wave without a horizontal direction gets zero here, which leaves it no drift and an upright
// normal.
Vector3 normalised_or_zero(const Vector3 &v)
{
    const float length = v.length();
    return length < MIN_LENGTH ? Vector3() : v * (1.0f / length);
}

// One wave's height, rate of rise and normal at (x, y) and time t.
struct WavePoint {
    float height, rise;
    Vector3 normal;
};

WavePoint evaluate(const SinWater::Wave &wave, float x, float y, float t)
{
    const float k = TWO_PI / wave.length;
    const float omega = k * wave.velocity;
    // Position and time enter with opposite signs, so at a positive velocity the crests move along
    // the direction.
    const float phase = -k * (wave.direction[0] * x + wave.direction[1] * y) + omega * t;
    // Moves the sine from -1..1 to 0..1, so a wave adds between 0 and its full height, never less
    // than the water level. Height 2.5 at steepness 3 gives 2.5 * 0.125 = 0.3125 halfway through
    // the swing, where steepness 1 would give 1.25: steeper waves have narrower crests.
    const float s = (std::sin(phase) + 1.0f) * 0.5f;
    const float p = wave.steepness;
    // Steepness 3 gives 2, the exponent of the true slope; steepness 1 gives 1 instead of 0, so
    // the normal leans less than the height really slopes, most of all near the trough.
    const float q = p - 1.0f >= 1.0f ? p - 1.0f : 1.0f; // not p - 1 below steepness 2
    WavePoint point;
    point.height = wave.height * float(std::pow(double(s), double(p)));
    // The height's derivative in time: 0.5 comes from the halved sine, omega from the phase.
    point.rise = 0.5f * wave.height * p * omega * float(std::pow(double(s), double(p - 1.0f))) * std::cos(phase);
    const float g = 0.5f * wave.height * p * k * float(std::pow(double(s), double(q))) * std::cos(phase);
    const float gx = -wave.direction[0] * g, gy = -wave.direction[1] * g;
    point.normal = normalised_or_zero(Vector3(-gx, -gy, 1.0f));
    return point;
}

void check_scalar(Material &material, idstring variable, int line, const char *check)
{
    if (material.kind(variable) != SCALAR_VARIABLE)
        raise_assertion(SOURCE, line, check,
                        "Failed looking up: " + std::string(variable.c_str()) + " in material: " + material.name().c_str());
}

// Halves the segment between the point above the surface and the other
// until they are closer than the tolerance across; the last midpoint, on
// the surface below it, is the crossing.
template <class Height>
bool bisect(const Vector3 &a, const Vector3 &b, float tolerance, Vector3 &result, Height height)
{
    // The comparison is strict, so a point exactly on the surface counts as below it.
    const bool a_above = a.z > height(a.x, a.y);
    const bool b_above = b.z > height(b.x, b.y);
    if (a_above == b_above)
        return false;
    Vector3 up = a_above ? a : b, down = a_above ? b : a;
    Vector3 middle;
    float middle_height = 0;
    for (int i = 0; i < SinWater::MAX_HALVINGS; ++i) { // a tolerance of 0 would never end
        middle = (up + down) * 0.5f;
        middle_height = height(middle.x, middle.y);
        const float dx = middle.x - up.x, dy = middle.y - up.y;
        // Measured across only, from the upper end to the midpoint, before that end moves. A
        // vertical segment therefore stops at its first midpoint for any tolerance but 0; the
        // height is still exact, as it comes from the surface and not from the midpoint.
        if (tolerance * tolerance > dx * dx + dy * dy)
            break;
        (middle.z > middle_height ? up : down) = middle;
    }
    result = Vector3(middle.x, middle.y, middle_height);
    return true;
}

} // namespace

// Expects a fresh description: another type leaves the type field as it was, and waves are
// appended to those already there. The three names are read before the type is checked, so they
// are kept even when this returns false.
bool WaterSamplerDesc::read(const Node &element)
{
    name = element.parameter_idstring(idstring("name"));
    water_volume = element.parameter_idstring(idstring("water_volume"));
    water_surface = element.parameter_idstring(idstring("water_surface"));
    if (element.parameter_ref(idstring("type")) != "simple_sin")
        return false;
    type = SIMPLE_SIN;
    sin_water.material = element.parameter_idstring(idstring("material"));
    sin_water.physics_velocity_scale_variable = element.parameter_idstring(idstring("physics_velocity_scale"));
    sin_water.physics_lift_velocity_scale_variable = element.parameter_idstring(idstring("physics_lift_velocity_scale"));
    sin_water.physics_backdraft_velocity_scale_variable =
        element.parameter_idstring(idstring("physics_backdraft_velocity_scale"));
    for (const Node &child : element.children()) {
        if (child.name() != idstring("wave"))
            continue;
        sin_water.waves.push_back({child.parameter_idstring(idstring("direction")),
                                   child.parameter_idstring(idstring("length")),
                                   child.parameter_idstring(idstring("height")),
                                   child.parameter_idstring(idstring("velocity")),
                                   child.parameter_idstring(idstring("steepness"))});
    }
    return true;
}

WaterSampler::WaterSampler(ps3_name_collision::SceneModel &scene_model, const WaterSamplerDesc &description)
    : _description(description), _water_volume(scene_model.object(description.water_volume)),
      _water_surface(scene_model.object(description.water_surface))
{
    set_name(description.name);
    if (_water_surface != nullptr) {
        link(_water_surface);
        set_local_matrix(Matrix4());
    }
    if (description.type == WaterSamplerDesc::SIMPLE_SIN)
        _wave_model = std::make_unique<SinWater>(scene_model, description.sin_water, description.name);
}

WaterSampler::~WaterSampler() = default;

float WaterSampler::water_level() const
{
    // Taken from the world matrix at each query, so the waves rise and fall with the surface
    // object; without one the level is 0.
    return _water_surface != nullptr ? _water_surface->world_matrix().translation().z : 0.0f;
}

void WaterSampler::sample(WaterSample &result, const Vector3 &position)
{
    if (_wave_model != nullptr)
        return _wave_model->sample(result, position, water_level());
    result = WaterSample{water_level(), Vector3(0, 0, 1), Vector3()}; // still water
}

bool WaterSampler::intersect(const Vector3 &a, const Vector3 &b, float tolerance, Vector3 &result)
{
    const float level = water_level();
    if (_wave_model != nullptr)
        return _wave_model->intersect(a, b, tolerance, result, level);
    return bisect(a, b, tolerance, result, [level](float, float) { return level; });
}

SinWater::SinWater(ps3_name_collision::SceneModel &scene_model, const WaterSamplerDesc::SinWaterParameters &parameters,
                   idstring sampler_name)
    : _params(parameters), _material(scene_model.material(parameters.material))
{
    // Must come first, since the scalar checks below dereference the material.
    if (_material == nullptr)
        raise_assertion(SOURCE, MATERIAL_LINE, "_material",
                        "[WaterSampler::SinWater] Failed looking up material: " + std::string(parameters.material.c_str()));
    check_scalar(*_material, _params.physics_velocity_scale_variable, VELOCITY_SCALE_LINE,
                 "_material->type(_params.physics_velocity_scale_variable) == vko::CSP_SCALAR");
    check_scalar(*_material, _params.physics_lift_velocity_scale_variable, LIFT_SCALE_LINE,
                 "_material->type(_params.physics_lift_velocity_scale_variable) == vko::CSP_SCALAR");
    check_scalar(*_material, _params.physics_backdraft_velocity_scale_variable, BACKDRAFT_SCALE_LINE,
                 "_material->type(_params.physics_backdraft_velocity_scale_variable) == vko::CSP_SCALAR");
    if (_params.waves.empty()) // the averages divide by the wave count
        raise_assertion(SOURCE, 0, "!_params.waves.empty()",
                        "[WaterSampler::SinWater] No waves in water sampler: " + std::string(sampler_name.c_str()));
    // Sized once to match the description's waves, because refresh walks both by the same index.
    // The values stay zero until the first refresh.
    _waves.resize(_params.waves.size());
}

void SinWater::refresh()
{
    const int64_t frame = current_frame();
    // The stamp starts at -1, which differs from the 0 of a run without timers, so the first query
    // does load the material.
    if (frame == _refresh_stamp)
        return;
    _refresh_stamp = frame;
    _total_length = MIN_LENGTH;
    _time = _material->scalar(idstring("time"));
    _velocity_scale = _material->scalar(_params.physics_velocity_scale_variable);
    _lift_scale = _material->scalar(_params.physics_lift_velocity_scale_variable);
    _backdraft_scale = _material->scalar(_params.physics_backdraft_velocity_scale_variable);
    for (size_t i = 0; i < _waves.size(); ++i) {
        const WaterSamplerDesc::Wave &names = _params.waves[i];
        Wave &wave = _waves[i];
        const Vector3 &d = _material->vector(names.direction);
        const Vector3 direction = normalised_or_zero(Vector3(d.x, d.y, 0));
        wave.direction[0] = direction.x;
        wave.direction[1] = direction.y;
        wave.length = _material->scalar(names.length);
        wave.height = _material->scalar(names.height);
        wave.velocity = _material->scalar(names.velocity);
        wave.steepness = _material->scalar(names.steepness);
        _total_length += wave.length;
    }
}

// Does not refresh by itself: it works on the values of the last sample or intersect, one of which
// must come first.
float SinWater::height_at(float x, float y, float water_level)
{
    float sum = 0;
    for (const Wave &wave : _waves)
        sum += evaluate(wave, x, y, _time).height;
    return water_level + sum / float(_waves.size());
}

void SinWater::sample(WaterSample &result, const Vector3 &position, float water_level)
{
    refresh();
    result = WaterSample();
    float height_sum = 0;
    Vector3 normal_sum;
    for (const Wave &wave : _waves) {
        const WavePoint point = evaluate(wave, position.x, position.y, _time);
        height_sum += point.height;
        normal_sum = normal_sum + point.normal;
        const Vector3 d(wave.direction[0], wave.direction[1], 0);
        const Vector3 drift = d * (wave.velocity * _velocity_scale);
        // Below zero only where the normal leans against the direction, which for a moving wave is
        // the slope behind the crest. The backdraft then pulls against the travel there and is
        // zero on the front slope.
        const float facing = std::clamp(d.x * point.normal.x + d.y * point.normal.y, -1.0f, 0.0f);
        const Vector3 backdraft = d * (wave.velocity * facing * _backdraft_scale);
        const Vector3 lift = point.normal * (point.rise * _lift_scale);
        // Velocity is weighted by wave length while height and normal are plain averages: of waves
        // 100 and 37 long, the first gives about 73% of the velocity but half of the height.
        result.velocity = result.velocity + (drift + backdraft + lift) * (wave.length / _total_length);
    }
    const float n = float(_waves.size());
    result.height = water_level + height_sum / n;
    result.normal = normalised_or_zero(normal_sum * (1.0f / n));
}

bool SinWater::intersect(const Vector3 &a, const Vector3 &b, float tolerance, Vector3 &result, float water_level)
{
    // Done once before the search, so that all its midpoints are compared with the same waves.
    refresh();
    return bisect(a, b, tolerance, result, [&](float x, float y) { return height_at(x, y, water_level); });
}

} // namespace vko
