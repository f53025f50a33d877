#pragma once

// The one physics scene of the running world: its descriptor, collision
// and contact-report rules, the fixed-step timing, the simulate and fetch
// hand-over with the deferred queue, a cache of materials and the scene's
// notifications. The World makes it with a level and deletes it with the
// level. Centimetres outside, metres inside. Main thread only.

#include "platform/physx/material.h"
#include "platform/physx/scene.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace vko {

class PhysxFluidManagerInterface;

class PhysicsScene : public px::UserNotify, public px::UserContactReport {
public:
    // Bounds in centimetres, the upper corner first.
    PhysicsScene(const px::Vec3 &upper, const px::Vec3 &lower);
    // Fetches, deletes the fluid manager, the materials, the scene.
    ~PhysicsScene() override;
    PhysicsScene(const PhysicsScene &) = delete;
    PhysicsScene &operator=(const PhysicsScene &) = delete;

    // The scene being fetched before meshes go, null without one.
    static PhysicsScene *active();

    // Steps above 0 s, 1 to MAX_SUBSTEPS of them a frame; anything else is
    // refused (ArgumentError) and changes nothing.
    void set_timings(float step_length, int32_t max_steps);
    // Each step is a whole simulation step: a frame of a few thousand
    // would hold the program for minutes.
    static constexpr int32_t MAX_SUBSTEPS = 100;
    // Accumulates the frame time into whole steps.
    void update(float dt);
    void step();
    void fetch_results();
    // The index of a material for the description, made on first use.
    uint16_t material_index(const px::MaterialDesc &desc);
    // cm/s².
    void set_gravity(const px::Vec3 &gravity);

    px::Scene &scene() const { return *_scene; }
    px::Compartment *rigid_compartment() const { return _rigid_compartment; }
    px::Compartment *cloth_compartment() const { return _cloth_compartment; }
    PhysxFluidManagerInterface &fluid_manager() const { return *_fluid_manager; }
    bool simulating() const { return _simulating; }
    int32_t steps() const { return _steps; }
    float step_length() const { return _step_length; }
    int32_t max_substeps() const { return _max_substeps; }
    float accumulator() const { return _accumulator; }
    float published_remainder() const { return _published_remainder; }
    size_t material_count() const { return _materials.size(); }

    // Kept until the fetch has returned, then handed to the constraint
    // manager, which disables their constraints.
    bool on_joint_break(px::Joint &joint) override;
    void on_wake(px::Actor **actors, uint32_t count) override;
    void on_sleep(px::Actor **actors, uint32_t count) override;
    void on_contact_notify(px::ContactPair &pair, uint32_t events) override;

    // Told each teardown stage ("fetch", "fluids", "materials", "scene").
    static std::function<void(const char *)> teardown_watch;

private:
    struct MaterialKeyLess {
        bool operator()(const px::MaterialDesc &a, const px::MaterialDesc &b) const;
    };

    px::Scene *_scene = nullptr;
    bool _simulating = false;
    float _accumulator = 0.0f;
    float _published_remainder = 0.0f;
    float _pending_remainder = 0.0f;
    float _step_length = 1.0f / 60.0f;
    int32_t _max_substeps = 3;
    int32_t _steps = 0;
    std::map<px::MaterialDesc, px::Material *, MaterialKeyLess> _materials;
    px::Compartment *_rigid_compartment = nullptr;
    px::Compartment *_cloth_compartment = nullptr;
    std::unique_ptr<PhysxFluidManagerInterface> _fluid_manager;
    std::vector<px::Handle<px::Joint>> _broken_joints;
};

} // namespace vko
