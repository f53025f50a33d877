#pragma once

// What blends an animation set's animations onto one scene model's objects.
// Until animation sets load, none is made for a model; the scene model only
// switches it on and off and names the animated items it should leave alone.

#include "veskox/collections/symboltable.h"

#include <set>

namespace animation {

class SceneModelAnimator {
public:
    // On and off with the model's animations; an enabled animator keeps the
    // model moving.
    bool enabled() const { return _enabled; }
    void set_enabled(bool enabled) { _enabled = enabled; }
    // The items kept under the name stop or go on being animated.
    void set_animatable_enabled(vko::idstring name, bool enabled);
    bool animatable_enabled(vko::idstring name) const { return _disabled.count(name) == 0; }

private:
    bool _enabled = true;
    std::set<vko::idstring> _disabled;
};

} // namespace animation
