#pragma once

// Movers decide where a walking or crawling unit may be: each frame the unit
// hands its active mover the displacement it wants and takes back the
// position the mover reached. This is the common part: the descriptions a
// unit file declares ("mover" elements) with their factory, and the base
// every mover kind shares, with the script class "Mover". Every live mover
// is on one process-wide list. Main thread only. Lengths in centimetres,
// z up.

#include "veskox/collections/instancelist.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>

namespace ps3_name_collision {
class Body;
class BodyOwner;
} // namespace ps3_name_collision

namespace vko {

class Mover;
class Node;
VKO_SCRIPT_CLASS(Mover, "Mover", NoScriptBase);

// One "mover" element, read once with its unit file.
class MoverData {
public:
    virtual ~MoverData() = default;
    // Absent attributes keep their values; a number that does not parse is 0.
    virtual void read(const Node &node);
    // Null for the kinds that do not move units yet.
    virtual std::unique_ptr<Mover> create_mover(ps3_name_collision::BodyOwner *owner, const Vector3 &start) const = 0;
    // How far above the unit's position the mover's reference point sits.
    virtual float mover_offset() const = 0;

    idstring name;
    Vector3 size{100.0f, 100.0f, 100.0f}; // x the diameter, z the whole height
    float mass = 80.0f;
};

// The capsule mover's description ("physics", "havok").
class DefaultPhysXMoverData final : public MoverData {
public:
    void read(const Node &node) override;
    std::unique_ptr<Mover> create_mover(ps3_name_collision::BodyOwner *owner, const Vector3 &start) const override;
    // The capsule's centre: half the larger of its height and width.
    float mover_offset() const override;

    float push_force = 0.25f;
    float max_floor_angle = 60.0f;      // degrees
    float max_hard_floor_angle = 60.0f; // degrees
    float floor_timer_limit = 1.0f;
    float damping = 0.1f;
    float damp_standing = 15.0f;
    float restitution = 0.5f;
    bool high_quality = false;
    float uphill_cost = 1.0f;
};

// The mesh crawler's description ("mesh"): its position is the unit's.
class MeshCrawlerMoverData final : public MoverData {
public:
    std::unique_ptr<Mover> create_mover(ps3_name_collision::BodyOwner *owner, const Vector3 &start) const override;
    float mover_offset() const override { return 0.0f; }
};

// The description of a unit file's "mover" element; an unknown "type" is
// logged on ERR and gives none.
std::unique_ptr<MoverData> create_mover_data(const Node &node);

class Mover : public ScriptReferenceBase, public ScriptReference<Mover>, public InstanceList<Mover> {
public:
    static constexpr uint32_t TYPE_ID = 0x350519CB;
    VKO_SCRIPT_OBJECT(Mover, push_cached_handle)
    static constexpr float GRAVITY = -982.0f;

    Mover(ps3_name_collision::BodyOwner *owner, const MoverData &data, const Vector3 &start);
    ~Mover() override;

    // Current, sampled and integration position all become p; the velocity stays.
    virtual void teleport(const Vector3 &p);
    virtual bool find_free_position(float max_distance, Vector3 &out) = 0;
    virtual bool standing() const = 0;
    // Positions, velocity and gravity; not the rotation, mass or size.
    virtual void copy_state(const Mover &other);
    // Free motion over dt into the integration position.
    virtual void integrate(float dt);
    virtual void update(float dt, const Vector3 &displacement, const GQuat &rotation) = 0;
    // The push that would free the body from the mover.
    virtual Vector3 body_penetration(ps3_name_collision::Body &body) = 0;
    // For the physics time of this frame (the world's steps), as physics
    // effects accelerate a unit.
    void accelerate(const Vector3 &acceleration);

    ps3_name_collision::BodyOwner *owner() const { return _owner; }
    idstring name() const { return _name; }
    const Vector3 &position() const { return _position; }
    const Vector3 &integration_position() const { return _integration_position; }
    const Vector3 &sampled_position() const { return _sampled_position; }
    float sample_time() const { return _sample_time; }
    // How fast the last update really moved it.
    Vector3 sampled_velocity() const { return (_position - _sampled_position) / _sample_time; }
    const Vector3 &velocity() const { return _velocity; }
    void set_velocity(const Vector3 &velocity) { _velocity = velocity; }
    const Vector3 &gravity() const { return _gravity; }
    void set_gravity(const Vector3 &gravity) { _gravity = gravity; }
    float mass() const { return _mass; }
    float radius() const { return _radius; }
    // The straight part of the capsule, not its whole height.
    float height() const { return _height; }
    const GQuat &rotation() const { return _rotation; }

protected:
    // The rotation's x axis made level against `up`, with up as z.
    static GQuat upright(const GQuat &rotation, const Vector3 &up);

    ps3_name_collision::BodyOwner *_owner;
    idstring _name;
    Vector3 _integration_position;
    Vector3 _position;
    Vector3 _velocity;
    Vector3 _gravity{0.0f, 0.0f, GRAVITY};
    float _mass;
    float _radius;
    float _height;
    GQuat _rotation;
    Vector3 _sampled_position;
    float _sample_time = 1.0f;
};

} // namespace vko
