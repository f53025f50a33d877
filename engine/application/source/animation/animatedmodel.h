#pragma once

// What an animator asks of the model whose objects it animates: its objects
// by name, and which of them the model's level of detail still updates.
// The scene model answers it, so that animation never includes the scene
// folder above it.

#include "veskox/collections/symboltable.h"

namespace vko {
class Object3D;
}

namespace animation {

class AnimatedModel {
public:
    virtual ~AnimatedModel() = default;
    // True for an object the model's current level updates.
    virtual bool is_updated_at_lod(vko::idstring object_name) const = 0;
    // The model's object of that name, or null.
    virtual vko::Object3D *object(vko::idstring name) const = 0;
};

} // namespace animation
