#pragma once

// The "force_field" applied action at play: on its first update with
// fluids enabled it creates a force field at the effect's target in the
// World's physics scene, then grows (or shrinks) the field's inclusion
// shape from the start to the end radius over its duration. Deleting the
// instance releases the field at once.

#include "world/physiceffectapplied.h"

#include "platform/physx/forcefield.h"

namespace vko {

namespace PhysicsEffects {

class ForceFieldAction;

class ForceFieldActionInstance final : public AppliedActionInstance {
public:
    ForceFieldActionInstance(ForceFieldAction &played, const EffectTarget &on, ScriptRef function);
    ~ForceFieldActionInstance() override;
    void update(EffectManager &manager) override;
    // After the definition's own duration.
    bool is_finished(EffectManager &manager) override;
    bool handles_command(idstring) override { return false; }
    int run_command(EffectManager &, idstring, lua_State *, int, int) override { return 0; }

    // Dead when the World's scene went before the effect.
    px::Handle<px::ForceField> force_field;
    px::ForceFieldShape *inclusion_shape = nullptr; // the field's, while it lives

private:
    void create(EffectManager &manager);
    void set_radius();

    const ForceFieldAction &_definition;
    bool _created = false;
};

} // namespace PhysicsEffects
} // namespace vko
