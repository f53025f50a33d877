#pragma once

// Where an IK modifier's end bone is to go: a positioner gives the target
// position, a rotator the target rotation. Each is a definition read from
// the `position` or `rotation` element of an IK modifier and an instance
// per IK instance. Script kinds hold what scripts set, lock kinds follow
// an object of the unit (or any object scripts hand in), animation kinds
// follow an object as the blended pose places it.

#include "animation/bonechain.h"
#include "animation/bonepose.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <memory>
#include <span>

namespace vko {
class Node;
class Object3D;
} // namespace vko

namespace animation {

class AnimatableSet;
class AnimatedUnit;
class Modifier;

class IKPositionerInstance {
public:
    virtual ~IKPositionerInstance() = default;
    // Reads what the target needs from the pose before any modifier applies.
    virtual void prepare(std::span<const BonePose>) {}
    // False: no target this frame.
    virtual bool target_position(vko::Vector3 &out, std::span<const BonePose> pose, const vko::Vector3 &end) = 0;
    virtual void set_position(const vko::Vector3 &) {}
    virtual void set_object(vko::Object3D *) {}
};

class IKRotatorInstance {
public:
    virtual ~IKRotatorInstance() = default;
    virtual void prepare(std::span<const BonePose>) {}
    // Replaces the end bone's world rotation by the target; false: none
    // this frame, the rotation kept.
    virtual bool target_rotation(std::span<const BonePose> pose, const vko::Vector3 &end, vko::GQuat &rotation) = 0;
    virtual void set_rotation(const vko::GQuat &) {}
    virtual void set_axis(int32_t, const vko::Vector3 &) {}
    virtual void set_look_at(int32_t, const vko::Vector3 &) {}
    virtual void set_object(vko::Object3D *) {}
};

// What an instance is made for: the IK modifier that owns the target (its
// name goes into missing-object lines) and its unit, none for no unit.
struct IKTargetOwner {
    const Modifier &modifier;
    const AnimatedUnit *unit;
};

class IKPositioner {
public:
    explicit IKPositioner(const AnimatableSet &set) : _animatable_set(&set) {}
    virtual ~IKPositioner() = default;
    virtual void load(const vko::Node &) {}
    virtual std::unique_ptr<IKPositionerInstance> create_instance(const IKTargetOwner &owner) const = 0;
    const AnimatableSet &animatable_set() const { return *_animatable_set; }

private:
    const AnimatableSet *_animatable_set;
};

class IKRotator {
public:
    explicit IKRotator(const AnimatableSet &set) : _animatable_set(&set) {}
    virtual ~IKRotator() = default;
    virtual void load(const vko::Node &) {}
    virtual std::unique_ptr<IKRotatorInstance> create_instance(const IKTargetOwner &owner) const = 0;
    const AnimatableSet &animatable_set() const { return *_animatable_set; }

private:
    const AnimatableSet *_animatable_set;
};

class ScriptPositioner : public IKPositioner {
public:
    using IKPositioner::IKPositioner;
    std::unique_ptr<IKPositionerInstance> create_instance(const IKTargetOwner &owner) const override;
};

class LockPositioner : public IKPositioner {
public:
    using IKPositioner::IKPositioner;
    // `relative` and `offset` "%f %f %f".
    void load(const vko::Node &node) override;
    std::unique_ptr<IKPositionerInstance> create_instance(const IKTargetOwner &owner) const override;
    vko::idstring relative() const { return _relative; }
    vko::Vector3 offset() const { return _offset; }

private:
    vko::idstring _relative;
    vko::Vector3 _offset;
};

class AnimationPositioner : public IKPositioner {
public:
    using IKPositioner::IKPositioner;
    void load(const vko::Node &node) override;
    std::unique_ptr<IKPositionerInstance> create_instance(const IKTargetOwner &owner) const override;
    vko::idstring target() const { return _target; }

private:
    vko::idstring _target;
};

class ScriptRotator : public IKRotator {
public:
    using IKRotator::IKRotator;
    std::unique_ptr<IKRotatorInstance> create_instance(const IKTargetOwner &owner) const override;
};

class LockRotator : public IKRotator {
public:
    using IKRotator::IKRotator;
    // `relative`, then `rot1`, `rot2`, `rot3` ("%f %f %f %f", axis and
    // degrees), composed in that order.
    void load(const vko::Node &node) override;
    std::unique_ptr<IKRotatorInstance> create_instance(const IKTargetOwner &owner) const override;
    vko::idstring relative() const { return _relative; }
    vko::GQuat rotation() const { return _rotation; }

private:
    vko::idstring _relative;
    vko::GQuat _rotation = vko::GQuat::identity();
};

class AnimationRotator : public IKRotator {
public:
    enum Axis : int32_t { NONE = -1, X = 0, Y = 1, Z = 2 };
    using IKRotator::IKRotator;
    void load(const vko::Node &node) override;
    std::unique_ptr<IKRotatorInstance> create_instance(const IKTargetOwner &owner) const override;
    vko::idstring target() const { return _target; }
    int32_t axis() const { return _axis; }

private:
    vko::idstring _target;
    int32_t _axis = NONE;
};

// By the element's `type`: "script", "lock" or "animation", read from the
// element; none, with "Unknown modifier type TYPE" on ERR, for another.
std::unique_ptr<IKPositioner> create_positioner(const AnimatableSet &set, const vko::Node &node);
std::unique_ptr<IKRotator> create_rotator(const AnimatableSet &set, const vko::Node &node);

// The rotation turned by the shortest arc that takes its axis row (0 x,
// 1 y, 2 z) onto the direction; unchanged when they already agree.
vko::GQuat align_axis(const vko::GQuat &rotation, int32_t axis, const vko::Vector3 &direction);

// The vector normalised; zero when shorter than 0.0001.
vko::Vector3 normalized_or_zero(const vko::Vector3 &v);

} // namespace animation
