#pragma once

// The selection of lights that one lit renderable keeps; culling fills it:
// weighed candidates, up to eight lights and two linked lights (lights with
// a link), and up to three ambient-cube lights, whose cubes blend into the
// one the renderable is lit by, weighted by how near each light stands. The blend is cached on the renderable's
// transform version: it is made again only when the renderable moves, not
// when the lights do.

#include "veskox/scene/light.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vko {

class RenderableObject3D;

class LightSorter {
public:
    static constexpr size_t AMBIENT_SLOTS = 3;
    static constexpr size_t MAX_LIGHTS = 8;
    static constexpr size_t MAX_LINKED_LIGHTS = 2;

    struct Candidate {
        Light *light = nullptr;
        float weight = 0.0f;
    };

    struct AmbientSlot {
        Light *light = nullptr;
        float score = -3.4028235e38f; // any offered light beats an empty slot
    };

    // The owner receives the light; it is not owned. Its bounding radius
    // is taken now.
    explicit LightSorter(RenderableObject3D *owner);

    RenderableObject3D *owner() const { return _owner; }
    float squared_radius() const { return _squared_radius; }
    std::array<AmbientSlot, AMBIENT_SLOTS> &ambient_slots() { return _ambient_slots; }

    // The cubes of the lights in the non-empty slots, in slot order: the
    // first weighs 1, each further one its squared distance to the owner
    // relative to the first's, and the weights are normalised. The cache
    // answers while the owner's transform version is that of the last
    // blend; without lights the cache answers and stays keyed as it was.
    const AmbientCube &blend_ambient_cubes();
    const AmbientCube &ambient_cube() const { return _ambient_cube; }

    // The light culling selected at the position of the list (the linked
    // one when asked), or null past its count.
    Light *selected_light(bool linked, int32_t index) const;

    std::vector<Candidate> candidates;
    // The lights culling selected for the owner, in two lists; shaders ask
    // for them by list and position.
    std::array<Light *, MAX_LIGHTS> lights{};
    std::array<Light *, MAX_LINKED_LIGHTS> linked_lights{};
    uint32_t light_count = 0;
    uint32_t linked_light_count = 0;
    // Moved on whenever the selection changes.
    int32_t change_counter = 0;

private:
    RenderableObject3D *_owner;
    float _squared_radius;
    std::array<AmbientSlot, AMBIENT_SLOTS> _ambient_slots;
    AmbientCube _ambient_cube = DARK_AMBIENT_CUBE;
    bool _blended = false;
    uint32_t _blended_version = 0;
};

} // namespace vko
