#pragma once

// What blends an animation set's animations onto one scene model's objects.
// Until animation sets load, none is made for a model; the scene model only
// switches it on and off, names the animated items it should leave alone
// and tells it which objects its level of detail still updates.

#include "veskox/collections/symboltable.h"

#include <set>

namespace animation {

class AnimatedModel;

class SceneModelAnimator {
public:
    // On and off with the model's animations; an enabled animator keeps the
    // model moving.
    bool enabled() const { return _enabled; }
    void set_enabled(bool enabled) { _enabled = enabled; }
    // The items kept under the name stop or go on being animated.
    void set_animatable_enabled(vko::idstring name, bool enabled);
    bool animatable_enabled(vko::idstring name) const { return _disabled.count(name) == 0; }

    // The model objects it animates, by name; the animation set names them.
    void add_object(vko::idstring name) { _objects.insert(name); }
    // After a level-of-detail change: only the objects the model updates
    // at its new level go on being animated.
    void refresh_objects(const AnimatedModel &model);
    bool animates(vko::idstring name) const { return _objects.count(name) != 0 && _left_out.count(name) == 0; }

private:
    bool _enabled = true;
    std::set<vko::idstring> _disabled;
    std::set<vko::idstring> _objects;
    std::set<vko::idstring> _left_out; // not updated at the model's level
};

} // namespace animation
