#pragma once

// The one owner of every constraint: ids are slots of its table, reused
// most recently freed first. A constraint's joint exists while it is
// enabled and its bodies can be joined; the manager creates and releases it
// in its scene, and retunes live ones.

#include "physics/constraint.h"
#include "veskox/utility/singleton.h"

#include <functional>
#include <memory>

namespace vko {

namespace px {
class Scene;
}

class ConstraintManager : public Singleton<ConstraintManager> {
public:
    // fetch ends a running step the way the scene's owner does; unset, the
    // scene's results are fetched directly.
    explicit ConstraintManager(px::Scene &scene, std::function<void()> fetch = {});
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
    // A joint of ours that broke, after the fetch: its constraint is
    // disabled and the joint released. False for a joint not made here.
    bool joint_broken(px::Joint &joint);
    // A body that goes: its constraints are disabled, their joints released,
    // the pointers to it dropped, and no joint is made for them again.
    void forget_body(const ConstraintBody &body);

private:
    struct State;
    std::unique_ptr<State> _s;
};

} // namespace vko
