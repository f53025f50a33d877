#pragma once

// Force fields: a region bounded by sphere or capsule inclusion shapes
// that drives the moving bodies its groups mask meets outward, with our
// own kernel, once per step of the scene. The physics effects fill one
// description per force-field action when they read their files.

#include "platform/physx/allocated.h"
#include "platform/physx/handle.h"
#include "platform/physx/shape.h"
#include "platform/physx/types.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko::px {

class Actor;
class Scene;

enum ForceFieldCoordinates : int32_t {
    FF_CARTESIAN = 0,
    FF_SPHERICAL = 1,
    FF_CYLINDRICAL = 2,
    FF_TOROIDAL = 3,
};

enum ForceFieldShapeType : int32_t {
    FF_SHAPE_SPHERE = 0,
    FF_SHAPE_CAPSULE = 1,
};

// Lengths in metres; a capsule lies along its pose's y axis.
struct ForceFieldShapeDesc {
    ForceFieldShapeType type = FF_SHAPE_SPHERE;
    float radius = 1.0f;
    float height = 0.0f; // capsules: between the centres of the caps
    Pose pose;           // in the field's frame

    bool is_valid() const;
};

// Each step a body whose centre of mass lies inside gains, per second,
// force * max(target_velocity - its outward speed, 0) outward, plus noise
// times a random unit vector.
struct ForceFieldKernel {
    float force = 0.0f;
    float target_velocity = 0.0f;
    float noise = 0.0f;
};

struct ForceFieldDesc {
    Pose pose;
    int32_t coordinates = FF_CARTESIAN;
    uint16_t group = 0;
    GroupsMask groups_mask;
    uint32_t flags = 0;
    // How the field meets each kind of object: fluids, cloths, soft bodies, rigid bodies.
    int32_t fluid_type = 0;
    int32_t cloth_type = 0;
    int32_t soft_body_type = 0;
    int32_t rigid_body_type = 0;
    uint32_t variety = 0;
    Actor *actor = nullptr;
    const ForceFieldKernel *kernel = nullptr; // copied at creation
    const char *name = nullptr;
    void *user_data = nullptr;
    std::vector<ForceFieldShapeDesc> include_shapes;

    // Valid shapes, a group below 32 and a kernel.
    bool is_valid() const;
};

class ForceFieldShape : public SdkAllocated {
public:
    explicit ForceFieldShape(const ForceFieldShapeDesc &desc) : _desc(desc) {}
    ForceFieldShapeType type() const { return _desc.type; }
    float radius() const { return _desc.radius; }
    void set_radius(float radius) { _desc.radius = radius; }
    float height() const { return _desc.height; }
    const Pose &local_pose() const { return _desc.pose; }

private:
    ForceFieldShapeDesc _desc;
};

// Handles to a field go dead when its scene releases it, also when the
// scene itself goes first.
class ForceField : public Handled<ForceField>, public SdkAllocated {
public:
    ForceField(Scene &scene, const ForceFieldDesc &desc);
    ~ForceField();

    Scene &scene() const;
    const Pose &pose() const;
    const GroupsMask &groups_mask() const;
    const ForceFieldKernel &kernel() const;
    uint32_t include_shape_count() const;
    ForceFieldShape *include_shape(uint32_t index) const;
    // The outward direction at a world point inside a shape; false outside.
    bool outward_at(const Vec3 &point, Vec3 &outward) const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace vko::px
