#pragma once

// The controller kinds that place a point geometrically against their
// reference (R its translation, rows 0 to 2 its x, y and z axes): at a
// distance, at a height, behind it, over the shoulder of the own object
// away from the target, on a cylinder or a plane, along one of its axes;
// and the kind whose up is the reference's. None keeps state between frames.

#include "camera/controller.h"

namespace target_camera {

// R + unit(S − R)·distance; R itself for a distance of 0 or an S at R.
class DistanceController : public ControllerOf<DistanceController> {
public:
    DistanceController() : ControllerOf(RECTANGULAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;
    vko::Variant get_parameter(vko::idstring key) const override;
    void debug_draw(const vko::Matrix4 &own, const vko::Matrix4 &other, uint32_t color) const override;

    float distance = 1000.0f;
};

// S at the reference's height plus height.
class HeightController : public ControllerOf<HeightController> {
public:
    HeightController() : ControllerOf(RECTANGULAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;

    float height = 1000.0f;
};

// S turned about R, at its radius and pitch, to the reference's backward
// direction on the ground plane plus angle.
class BehindController : public ControllerOf<BehindController> {
public:
    BehindController() : ControllerOf(POLAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;

    float angle = 0.0f;
};

// S turned about the own object, at its radius and pitch, to the side away
// from the target plus angle; the reference is not read.
class ShoulderController : public ControllerOf<ShoulderController> {
public:
    ShoulderController() : ControllerOf(POLAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;

    float angle = 0.0f;
};

// S at its height along the axis through R, on the cylinder of radius
// around it. The axis is not normalised; with local it is turned by the
// reference.
class CylinderController : public ControllerOf<CylinderController> {
public:
    CylinderController() : ControllerOf(RECTANGULAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;
    void debug_draw(const vko::Matrix4 &own, const vko::Matrix4 &other, uint32_t color) const override;

    float radius = 1000.0f;
    vko::Vector3 axis{0.0f, 0.0f, 1.0f};
    bool local_axis = false;

private:
    vko::Vector3 world_axis(const vko::Matrix4 &m) const { return local_axis ? rotated(axis, m) : axis; }
};

// S projected on the plane through R + offset + local offset (turned by the
// reference) with the normal, which is not normalised.
class PlaneController : public ControllerOf<PlaneController> {
public:
    PlaneController() : ControllerOf(RECTANGULAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;
    void debug_draw(const vko::Matrix4 &own, const vko::Matrix4 &other, uint32_t color) const override;

    vko::Vector3 normal{0.0f, 0.0f, 1.0f};
    bool local_normal = false;
    vko::Vector3 offset;
    vko::Vector3 local_offset;

private:
    vko::Vector3 world_normal(const vko::Matrix4 &m) const { return local_normal ? rotated(normal, m) : normal; }
    vko::Vector3 point_on_plane(const vko::Matrix4 &m) const
    {
        return m.translation() + offset + rotated(local_offset, m);
    }
};

// R + the named forward axis of the reference times distance; up is its
// named up axis. Axes are "x", "-x", "y", "-y", "z", "-z"; the defaults
// "y" and "z" are set when an element is read.
class ObjectRotationController : public ControllerOf<ObjectRotationController> {
public:
    ObjectRotationController() : ControllerOf(POLAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    vko::Vector3 update_up(const vko::Vector3 &running, float dt) override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;

    vko::idstring forward_axis;
    vko::idstring up_axis;
    float distance = 1000.0f;

private:
    // The zero vector, with an ERR line, for a name that is none of the six.
    vko::Vector3 axis(vko::idstring name) const;
};

// S as it is; up is the reference's z axis.
class UpVectorController : public ControllerOf<UpVectorController> {
public:
    UpVectorController() : ControllerOf(POLAR) {}
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    vko::Vector3 update_up(const vko::Vector3 &running, float dt) override;
};

} // namespace target_camera
