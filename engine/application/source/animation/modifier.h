#pragma once

// A modifier definition: what bends bones of an animatable set on top of
// the blended pose. The animation manager keeps every definition under its
// animatable set and name.

namespace animation {

class Modifier {
public:
    virtual ~Modifier() = default;
};

} // namespace animation
