#pragma once

// What the animated water surface of a level looks like at a point, for
// floating bodies: height, normal and the velocity the water gives, and
// where a segment crosses the surface. The waves are the ones the water
// material's shader animates, read from that material's variables.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/scene/object3d.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class Material;
class Node;

// An object file's "water_sampler" element.
class WaterSamplerDescInterface {
public:
    virtual ~WaterSamplerDescInterface() = default;
    virtual bool read(const Node &element) = 0;
};

class WaterSamplerDesc final : public WaterSamplerDescInterface {
public:
    static constexpr int32_t SIMPLE_SIN = 0;
    static constexpr int32_t NO_WAVE_MODEL = 1;

    struct Wave {
        idstring direction, length, height, velocity, steepness; // variable names
    };
    struct SinWaterParameters {
        idstring material;
        idstring physics_velocity_scale_variable;
        idstring physics_lift_velocity_scale_variable;
        idstring physics_backdraft_velocity_scale_variable;
        std::vector<Wave> waves;
    };

    // False, with no wave model, for a type other than "simple_sin"; the
    // reader keeps the description either way.
    bool read(const Node &element) override;

    idstring name;
    idstring water_volume;
    idstring water_surface;
    int32_t type = NO_WAVE_MODEL;
    SinWaterParameters sin_water;
};

struct WaterSample {
    float height = 0;
    Vector3 normal;
    Vector3 velocity;
};

class WaterSamplerInterface : public Object3D {
public:
    static constexpr uint32_t TYPE_ID = 0x4A1AF3F7;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || Object3D::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    virtual Object3D *water_volume_object() const = 0;
    virtual void sample(WaterSample &result, const Vector3 &position) = 0;
    // False, leaving result alone, unless exactly one of a and b is above.
    virtual bool intersect(const Vector3 &a, const Vector3 &b, float tolerance, Vector3 &result) = 0;
};

// A wave model: the surface around a water level.
class SamplerBase {
public:
    virtual ~SamplerBase() = default;
    virtual void sample(WaterSample &result, const Vector3 &position, float water_level) = 0;
    virtual bool intersect(const Vector3 &a, const Vector3 &b, float tolerance, Vector3 &result,
                           float water_level) = 0;
};

class WaterSampler final : public WaterSamplerInterface {
public:
    // Follows the water surface object as its child. A description without
    // a wave model samples the flat water level.
    WaterSampler(ps3_name_collision::SceneModel &scene_model, const WaterSamplerDesc &description);
    ~WaterSampler() override;

    Object3D *water_volume_object() const override { return _water_volume; }
    void sample(WaterSample &result, const Vector3 &position) override;
    bool intersect(const Vector3 &a, const Vector3 &b, float tolerance, Vector3 &result) override;
    SamplerBase *wave_model() const { return _wave_model.get(); }

private:
    float water_level() const;

    const WaterSamplerDesc &_description;
    std::unique_ptr<SamplerBase> _wave_model;
    Object3D *_water_volume;
    Object3D *_water_surface;
};

// The "simple_sin" model: sine waves whose crests travel along their
// directions, re-read from the material once per frame.
class SinWater final : public SamplerBase {
public:
    struct Wave {
        float direction[2] = {0, 0};
        float length = 0, height = 0, velocity = 0, steepness = 0;
    };
    // The bisection gives up after this many halvings, whatever the
    // tolerance.
    static constexpr int MAX_HALVINGS = 64;

    // Raises for a missing material, scale variables that are not its
    // scalars, and a description without waves.
    SinWater(ps3_name_collision::SceneModel &scene_model, const WaterSamplerDesc::SinWaterParameters &parameters,
             idstring sampler_name);

    void sample(WaterSample &result, const Vector3 &position, float water_level) override;
    bool intersect(const Vector3 &a, const Vector3 &b, float tolerance, Vector3 &result, float water_level) override;

    // The surface height at (x, y).
    float height_at(float x, float y, float water_level);
    const std::vector<Wave> &waves() const { return _waves; }
    float time() const { return _time; }

private:
    void refresh();

    const WaterSamplerDesc::SinWaterParameters &_params;
    int64_t _refresh_stamp = -1;
    Material *_material;
    std::vector<Wave> _waves;
    float _total_length = 0, _time = 0, _velocity_scale = 0, _lift_scale = 0, _backdraft_scale = 0;
};

} // namespace vko
