#pragma once

// The regions a world action covers. One definition serves every playing
// instance: each call places it afresh at the pose of the target handed
// over, evaluates its expressions and runs a volume query built on the
// stack. Only the pose's translation counts, so "dir" is a world
// direction. The query ignores the target's unit, so an effect played on
// a unit never reaches that unit through its shapes.

#include "world/physiceffects.h"

#include "veskox/math/vector3.h"

#include <vector>

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Unit;
class VolumeQuery;

namespace PhysicsEffects {

class Shape : public Base {
public:
    virtual void setup_query(VolumeQuery &query, EffectManager &manager, const EffectTarget &target) = 0;
    virtual void find_bodies(EffectManager &manager, const EffectTarget &target,
                             std::vector<ps3_name_collision::Body *> &out) = 0;
    virtual void find_units(EffectManager &manager, const EffectTarget &target, std::vector<Unit *> &out) = 0;
    virtual bool contains(EffectManager &manager, const EffectTarget &target, const Vector3 &point) = 0;
};

// The box of the target's object in its own frame, placed by its world
// matrix; a water sampler gives its surface object's.
class BoundingVolumeShape : public Shape {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    void setup_query(VolumeQuery &query, EffectManager &manager, const EffectTarget &target) override;
    void find_bodies(EffectManager &manager, const EffectTarget &target,
                     std::vector<ps3_name_collision::Body *> &out) final;
    void find_units(EffectManager &manager, const EffectTarget &target, std::vector<Unit *> &out) final;
    bool contains(EffectManager &manager, const EffectTarget &target, const Vector3 &point) final;

    SlotMask slots; // empty until read, which starts from all 64
};

class SphereShape final : public BoundingVolumeShape {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    void setup_query(VolumeQuery &query, EffectManager &manager, const EffectTarget &target) override;

    ExpressionProgram radius;
};

// Apex at the target, axis along "dir" made unit, "length" long, "radius"
// at the far end.
class ConeShape : public BoundingVolumeShape {
public:
    bool read(const XMLNode &node, EffectManager &manager) final;
    void setup_query(VolumeQuery &query, EffectManager &manager, const EffectTarget &target) override;

    ExpressionProgram dir, length, radius;
};

// From the target to dir × length as evaluated: a "dir" longer than 1
// makes the cylinder longer.
class CylinderShape final : public ConeShape {
public:
    void setup_query(VolumeQuery &query, EffectManager &manager, const EffectTarget &target) override;
};

} // namespace PhysicsEffects
} // namespace vko
