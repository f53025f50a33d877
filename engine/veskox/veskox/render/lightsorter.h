#pragma once

// The selection of lights that one lit renderable keeps; culling fills it.
// Of that selection this holds the ambient part: up to three ambient-cube
// lights, whose cubes blend into the one the renderable is lit by, weighted
// by how near each light stands. The blend is cached on the renderable's
// transform version: it is made again only when the renderable moves, not
// when the lights do.

#include "veskox/scene/light.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vko {

class Object3D;

class LightSorter {
public:
    static constexpr size_t AMBIENT_SLOTS = 3;

    struct AmbientSlot {
        Light *light = nullptr;
        float score = -3.4028235e38f; // any offered light beats an empty slot
    };

    // The owner receives the light; it is not owned.
    explicit LightSorter(Object3D *owner) : _owner(owner) {}

    Object3D *owner() const { return _owner; }
    std::array<AmbientSlot, AMBIENT_SLOTS> &ambient_slots() { return _ambient_slots; }

    // The cubes of the lights in the non-empty slots, in slot order: the
    // first weighs 1, each further one its squared distance to the owner
    // relative to the first's, and the weights are normalised. The cache
    // answers while the owner's transform version is that of the last
    // blend; without lights the cache answers and stays keyed as it was.
    const AmbientCube &blend_ambient_cubes();
    const AmbientCube &ambient_cube() const { return _ambient_cube; }

    // The lights culling selected for the owner, in its two lists; shaders
    // ask for them by list and position.
    std::array<std::vector<Light *>, 2> light_lists;

private:
    Object3D *_owner;
    std::array<AmbientSlot, AMBIENT_SLOTS> _ambient_slots;
    AmbientCube _ambient_cube = DARK_AMBIENT_CUBE;
    bool _blended = false;
    uint32_t _blended_version = 0;
};

} // namespace vko
