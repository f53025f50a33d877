#pragma once

// Started applied actions: each plays one action instance on the targets
// its kind chooses. "unit" reaches the effect's unit or body, "body" the
// bodies of the target unit, "world" every dynamic body and mover unit in
// a shape placed at the source. Before each application the target's
// values go into the manager's shared variables, so one target is served
// completely before the next. A parameter that is not finite skips that
// target with one ERR line per instance.

#include "world/physiceffecttarget.h"

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <memory>
#include <vector>

struct lua_State;

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Unit;

namespace PhysicsEffects {

class ActionInstance;
class AppliedAction;
class BodyAction;
class EffectManager;
class WorldAction;

class AppliedActionInstance {
public:
    using Body = ps3_name_collision::Body;

    AppliedActionInstance(AppliedAction &played, const EffectTarget &on, ScriptRef function);
    virtual ~AppliedActionInstance();
    // Sets "t".
    virtual void update(EffectManager &manager);
    // The action finished, or the positive duration has passed.
    virtual bool is_finished(EffectManager &manager);
    virtual bool contains_point(EffectManager &, const Vector3 &) { return false; }
    virtual bool handles_command(idstring command);
    // Answers the number of results pushed.
    virtual int run_command(EffectManager &manager, idstring command, lua_State *L, int first, int last);

    AppliedAction *definition;
    EffectTarget target;
    ScriptRef callback;
    float start_time;
    std::unique_ptr<ActionInstance> action; // none for a definition without one

protected:
    // The eight target variables, then the action; false when it was refused.
    void apply(EffectManager &manager, Body &body, const EffectTarget &source);
    void apply(EffectManager &manager, Unit &unit, const EffectTarget &source);
    bool ready(EffectManager &manager);
    void applied(EffectManager &manager);

private:
    void report_bad_value(EffectManager &manager);
    bool _bad_value_reported = false;
};

class UnitActionInstance final : public AppliedActionInstance {
public:
    using AppliedActionInstance::AppliedActionInstance;
    void update(EffectManager &manager) override;
};

class BodyActionInstance final : public AppliedActionInstance {
public:
    BodyActionInstance(BodyAction &played, const EffectTarget &on, ScriptRef function);
    void update(EffectManager &manager) override;

private:
    const BodyAction &_definition;
};

class WorldActionInstance final : public AppliedActionInstance {
public:
    WorldActionInstance(WorldAction &played, const EffectTarget &on, ScriptRef function);
    ~WorldActionInstance() override;
    void update(EffectManager &manager) override;
    // Also when nothing is left to stand at: then with an ERR line.
    bool is_finished(EffectManager &manager) override;
    bool contains_point(EffectManager &manager, const Vector3 &point) override;

    bool culled = false;
    // Starts high so the first counted update queries; data may rely on the
    // delay it gives to refresh periods above 1001.
    int32_t refresh_counter = 1000;
    std::vector<WeakPointer<Unit>> target_units;
    std::vector<WeakPointer<Body>> target_bodies;

private:
    // The target with its object resolved to the source; no body.
    EffectTarget source() const;
    bool cull(EffectManager &manager, const EffectTarget &at, const Vector3 &position);
    void query(EffectManager &manager, const EffectTarget &at);

    const WorldAction &_definition;
};

} // namespace PhysicsEffects
} // namespace vko
