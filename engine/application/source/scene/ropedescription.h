#pragma once

// An object file's "rope" element as read: what every rope made from it
// shares. The material object is the model file's, never a clone.

#include "veskox/collections/symboltable.h"

#include <cstdint>

namespace vko {

class Object3D;

struct RopeDescription {
    idstring name;
    float texture_period = 50.0f; // cm of rope per texture repeat
    int32_t subdivision = 10;     // most sides of the tube
    idstring material;
    idstring orientation_object;
    float radius = 0.0f; // the reader requires it
    float near_lod_distance = 100.0f;
    float far_lod_distance = 1000.0f;
    bool put_origo_first = true;
    Object3D *material_object = nullptr; // of the model file
};

} // namespace vko
