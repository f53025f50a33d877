#pragma once

// The mover of walking characters: an upright capsule moved through the
// physics scene by its own sweeps and overlap tests. Each update integrates
// gravity and damping, rides the body it stands on, resolves the wanted
// motion against the scene (ground, walls, slopes, bouncing in the air),
// keeps the rotation upright and pushes the dynamic bodies it walks into.
// Script class "DefaultPhysXMover". Main thread only; the query buffers are
// one per process.

#include "physics/mover.h"

#include <memory>

namespace vko {

namespace px {
class Shape;
}
struct MoverCapsule;
class DefaultPhysXMover;
VKO_SCRIPT_CLASS(DefaultPhysXMover, "DefaultPhysXMover", Mover);

// One capsule sweep's outcome.
struct SweepHit {
    bool hit = false;
    ps3_name_collision::Body *body = nullptr;
    Vector3 contact_point;
    Vector3 normal{0.0f, 0.0f, 1.0f};
    float t = 1.0f;   // share of the motion done before the contact
    Vector3 position; // where the capsule stops
    bool floor = true;
};

// The outcome of a sweep that met nothing: the capsule reaches `to`.
SweepHit sweep_miss(const Vector3 &from, const Vector3 &to);
// The nearest blocking hit of the mover's capsule from `from` to `to`; a
// nudged, purely vertical motion is swept slightly sideways. Classifies the
// contact as floor or wall, which runs the mover's floor timer.
SweepHit capsule_sweep(DefaultPhysXMover &mover, const Vector3 &from, const Vector3 &to, bool nudge);

class DefaultPhysXMover final : public Mover, public ScriptReference<DefaultPhysXMover> {
public:
    static constexpr uint32_t TYPE_ID = 0x6E70D952;
    VKO_SCRIPT_OBJECT(DefaultPhysXMover, push_cached_handle)
    struct State;

    DefaultPhysXMover(ps3_name_collision::BodyOwner *owner, const DefaultPhysXMoverData &data, const Vector3 &start);
    ~DefaultPhysXMover() override;

    void teleport(const Vector3 &p) override;
    bool find_free_position(float max_distance, Vector3 &out) override;
    // On the ground and on the way down.
    bool standing() const override;
    void integrate(float dt) override;
    void update(float dt, const Vector3 &displacement, const GQuat &rotation) override;
    Vector3 body_penetration(ps3_name_collision::Body &body) override;

    // The motion resolution of one frame: the current position becomes what
    // the scene lets the mover reach of target.
    void move(const Vector3 &target);
    // Frees the capsule at start by changing target; whether target changed.
    // An overlap of static bodies puts start back at the last free position.
    bool penetration_test(Vector3 &start, Vector3 &target);
    // Pushes the bodies the capsule has just begun to overlap.
    void push_dynamic_bodies(const Vector3 &from, const Vector3 &to, float dt);
    // The game clock's step over the unit clock's.
    float time_scale() const;

    // The checks of the motion resolution: a failed one is logged once per
    // check and puts the mover back where it was last free, at rest.
    struct CheckFailed {
        const char *expression;
    };

    State &state() { return *_s; }
    const State &state() const { return *_s; }

private:
    // move(), with a failed check turned into the put-back.
    void checked_move(const Vector3 &start, const Vector3 &target);
    // One overlapped shape's share of the penetration test; whether it
    // changed the target (only while nothing before it did).
    bool penetration_push(const px::Shape &shape, const MoverCapsule &capsule, bool statics, const Vector3 &start,
                          Vector3 &target, bool changed);
    float follow_slope(Vector3 &d) const;
    SweepHit checked_sweep(Vector3 &p, const Vector3 &target);
    // On the ground or stiff: slides along what it meets.
    void slide_pass(Vector3 &p, Vector3 m);
    // In the air: bounces by the restitution.
    void air_pass(Vector3 &p, Vector3 m);
    // Finds the ground under (or the ceiling over) p.
    void vertical_pass(Vector3 &p, const Vector3 &v);
    SweepHit vertical_sweep(const Vector3 &p, const Vector3 &target);
    void touch_body(const SweepHit &hit);
    void stand_on_body(const SweepHit &hit);
    void update_surface_velocity(const SweepHit &hit);

    std::unique_ptr<State> _s;
};

} // namespace vko
