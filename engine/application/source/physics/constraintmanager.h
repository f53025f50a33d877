#pragma once

// The one owner of every constraint: ids are slots of its table, reused
// most recently freed first. A constraint's joint exists while it is
// enabled and its bodies can be joined; the manager creates and releases it
// in its scene, and retunes live ones.

#include "physics/constraint.h"
#include "veskox/utility/singleton.h"

#include <memory>

namespace vko {

namespace px {
class Scene;
}

class ConstraintManager : public Singleton<ConstraintManager> {
public:
    explicit ConstraintManager(px::Scene &scene);
    ~ConstraintManager() override;

    int add(std::unique_ptr<Constraint> constraint, bool enabled);
    void remove(int id);
    void enable(int id);
    void disable(int id);
    bool is_enabled(int id) const;
    bool in_scene(int id) const;
    idstring name(int id) const; // the kind
    void refresh(int id);
    void recreate(int id);
    void set_parameter(int id, idstring parameter, float value);
    void clear();

    const Constraint &constraint(int id) const;
    px::Joint *joint(int id) const;
    // The scene's break of a joint made here: its constraint is disabled.
    // Answers whether the joint was ours (the scene then releases it).
    bool joint_broken(px::Joint &joint);

private:
    struct State;
    std::unique_ptr<State> _s;
};

} // namespace vko
