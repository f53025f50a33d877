#pragma once

// Surface materials of a scene, known to shapes by index. Two touching
// shapes use the average of their materials' friction and of their
// restitution. Anisotropic friction is kept as set; Bullet uses the
// isotropic dynamic friction.

#include "platform/physx/allocated.h"
#include "platform/physx/types.h"

#include <cstdint>

namespace vko::px {

class Scene;

enum MaterialFlag : uint32_t {
    MATERIAL_ANISOTROPIC = 1u << 0,
    MATERIAL_DISABLE_FRICTION = 1u << 4,
    MATERIAL_DISABLE_STRONG_FRICTION = 1u << 5,
};

enum CombineMode : uint32_t {
    COMBINE_AVERAGE = 0,
    COMBINE_MIN = 1,
    COMBINE_MULTIPLY = 2,
    COMBINE_MAX = 3,
};

struct MaterialDesc {
    float dynamic_friction = 0.0f;
    float static_friction = 0.0f;
    float restitution = 0.0f;
    float dynamic_friction_v = 0.0f;
    float static_friction_v = 0.0f;
    Vec3 dir_of_anisotropy{1.0f, 0.0f, 0.0f};
    uint32_t flags = 0;
    // Kept as set; touching shapes always average.
    CombineMode friction_combine_mode = COMBINE_AVERAGE;
    CombineMode restitution_combine_mode = COMBINE_AVERAGE;

    bool is_valid() const;
    bool operator==(const MaterialDesc &) const = default;
};

class Material : public SdkAllocated {
public:
    uint16_t index() const { return _index; }
    Scene &scene() const { return _scene; }
    const MaterialDesc &desc() const { return _desc; }
    // Changes reach the shapes of this material at once.
    void load_from_desc(const MaterialDesc &desc);
    float dynamic_friction() const { return _desc.dynamic_friction; }
    float static_friction() const { return _desc.static_friction; }
    float restitution() const { return _desc.restitution; }
    void set_dynamic_friction(float f);
    void set_static_friction(float f);
    void set_restitution(float r);

    Material(Scene &scene, uint16_t index, const MaterialDesc &desc) : _scene(scene), _index(index), _desc(desc) {}

private:
    Scene &_scene;
    uint16_t _index;
    MaterialDesc _desc;
};

} // namespace vko::px
