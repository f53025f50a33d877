#pragma once

// What an animator asks of the model whose objects it animates: which of
// them the model's level of detail still updates. The scene model answers
// it, so that animation never includes the scene folder above it.

#include "veskox/collections/symboltable.h"

namespace animation {

class AnimatedModel {
public:
    virtual ~AnimatedModel() = default;
    // True for an object the model's current level updates.
    virtual bool is_updated_at_lod(vko::idstring object_name) const = 0;
};

} // namespace animation
