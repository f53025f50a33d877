#pragma once

// The World's service for physics effects: it owns every definition read
// from the effect files, plays effects by name on a target, answers and
// changes what plays, and drives the playing instances once per frame.
// Ids start at 1 and are never reused while the manager lives. Main
// thread only; its expression variables are one set that every effect
// writes before it evaluates.

#include "world/physiceffectapplied.h"
#include "world/physiceffects.h"

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptref.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Expression;
class Unit;
class World;
template <class C> class ScriptMethods;

class PhysicEffectManagerInterface {
public:
    using Body = ps3_name_collision::Body;

    virtual ~PhysicEffectManagerInterface() = default;
    virtual void load_directory(const std::string &path) = 0;
    // The script arguments first to last: target[, callback], parameters...
    // -1 for an unknown name or a target of no kind.
    virtual int32_t play(idstring name, lua_State *L, int first, int last) = 0;
    // Parameter indices count from 0; 5 and above are refused with an ERR line.
    virtual void set_effect_body_parameter(idstring name, int32_t index, Body *body, bool centre_of_mass,
                                           const Vector3 &offset) = 0;
    virtual void set_instance_body_parameter(int32_t id, int32_t index, Body *body, bool centre_of_mass,
                                             const Vector3 &offset) = 0;
    virtual void set_effect_parameter(idstring name, int32_t index, lua_State *L, int value) = 0;
    virtual void set_instance_parameter(int32_t id, int32_t index, lua_State *L, int value) = 0;
    virtual bool is_playing_on_unit(Unit *unit, idstring name) = 0;
    virtual bool is_playing_on_unit(Unit *unit) = 0;
    virtual bool is_playing(idstring name) = 0;
    virtual bool is_playing(int32_t id) = 0;
    virtual void stop(idstring name) = 0;
    virtual void stop(int32_t id) = 0;
    virtual void stop_on_unit(Unit *unit) = 0;
    virtual void stop_all() = 0;
    // The physics time the frame simulated, seconds.
    virtual void update(float dt) = 0;
    virtual void clear() = 0;
    // The position in load order (duplicates counted), -1 when unknown.
    virtual int32_t effect_index(idstring name) = 0;
    // Empty for an index of no effect.
    virtual idstring effect_name(int32_t index) = 0;
    virtual bool in_effect(idstring name, const Vector3 &point) = 0;
    virtual bool in_effect(int32_t id, const Vector3 &point) = 0;
    // The script arguments first to last go to the command; answers the
    // number of results pushed.
    virtual int command(idstring name, idstring command, lua_State *L, int first, int last) = 0;
    virtual int command(int32_t id, idstring command, lua_State *L, int first, int last) = 0;
    virtual void set_point_of_culling(const Vector3 &point) = 0;
    virtual void unset_point_of_culling() = 0;
    // The point set, else the Application's last camera position.
    virtual Vector3 point_of_culling() = 0;
};

// What the World makes its manager with.
std::unique_ptr<PhysicEffectManagerInterface> make_physic_effect_manager(World *world);

// The World's script methods over its manager.
void bind_physic_effect_methods(ScriptMethods<World> &m);

namespace PhysicsEffects {

class EffectManager;
class WaterTracker;

class EffectInstance final : public Base {
public:
    EffectInstance(Effect &played, const EffectTarget &on, ScriptRef function, float now);
    // Its running applied actions go with it; the callback is let go uncalled.
    ~EffectInstance() override;

    // The effect's duration (when positive) has passed, or nothing waits or runs.
    bool is_finished(EffectManager &manager, float now) const;
    // Starts the pending applied actions whose "at" has come, in order.
    void start_due_actions(EffectManager &manager, float now);
    void remove_finished_actions(EffectManager &manager);
    // The unit and parameter variables, then every running applied action.
    void update(EffectManager &manager);
    void set_parameter(size_t index, const EffectParameter &value);
    // "unit" and its axes while the target unit lives, else left as they were.
    void set_unit_variables(EffectManager &manager) const;
    // "param1" to "param5" for the parameters there are.
    void set_parameter_variables(EffectManager &manager) const;
    bool contains_point(EffectManager &manager, const Vector3 &point);
    int run_command(EffectManager &manager, idstring command, lua_State *L, int first, int last);

    Effect *effect;
    EffectTarget target;
    ScriptRef callback;
    float start_time;
    std::vector<AppliedAction *> pending;
    std::vector<std::unique_ptr<AppliedActionInstance>> running;
    std::vector<EffectParameter> parameters;
};

struct PlayingEffect {
    int32_t id;
    Effect *effect;
    std::unique_ptr<EffectInstance> instance;
};

class EffectManager final : public PhysicEffectManagerInterface {
public:
    // The expression variables by number, in their fixed order.
    enum Variable : int32_t {
        UNIT, UNIT_UP, UNIT_FORWARD, UNIT_RIGHT,
        SOURCE, SOURCE_UP, SOURCE_FORWARD, SOURCE_RIGHT,
        TARGET, TARGET_UP, TARGET_FORWARD, TARGET_RIGHT,
        PARAM1, PARAM2, PARAM3, PARAM4, PARAM5,
        T, VELOCITY, MASS, VOLUME, AREA,
        NUM_VARIABLES
    };
    static constexpr size_t MAX_PARAMETERS = 5;

    explicit EffectManager(World *world);
    ~EffectManager() override;

    // What point_of_culling falls back on; the Application hands in its
    // last camera position. (0, 0, 0) while none is set.
    static void set_camera_position_reader(std::function<Vector3()> reader);

    // The "p_" files of the directory and its immediate subdirectories.
    void load_directory(const std::string &path) override;
    // A file that cannot be read adds nothing.
    void load_file(const std::string &path);
    // The definitions under a file's root element; the file names them in messages.
    void load_document(const XMLNode &root, const std::string &file);
    Action *find_action(idstring name) const;
    // With warn, "[PhysicEffectManager] Cannot find shape " on ERR for none.
    Shape *find_shape(idstring name, bool warn) const;
    Effect *find_effect(idstring name) const;

    int32_t play(idstring name, lua_State *L, int first, int last) override;
    // play's steps after the arguments were read.
    int32_t play(idstring name, const EffectTarget &target, ScriptRef callback,
                 const std::vector<EffectParameter> &parameters);
    void set_effect_body_parameter(idstring name, int32_t index, Body *body, bool centre_of_mass,
                                   const Vector3 &offset) override;
    void set_instance_body_parameter(int32_t id, int32_t index, Body *body, bool centre_of_mass,
                                     const Vector3 &offset) override;
    void set_effect_parameter(idstring name, int32_t index, lua_State *L, int value) override;
    void set_instance_parameter(int32_t id, int32_t index, lua_State *L, int value) override;
    void set_effect_parameter(idstring name, int32_t index, const EffectParameter &value);
    void set_instance_parameter(int32_t id, int32_t index, const EffectParameter &value);
    bool is_playing_on_unit(Unit *unit, idstring name) override;
    bool is_playing_on_unit(Unit *unit) override;
    bool is_playing(idstring name) override;
    bool is_playing(int32_t id) override;
    void stop(idstring name) override;
    void stop(int32_t id) override;
    void stop_on_unit(Unit *unit) override;
    void stop_all() override;
    void update(float dt) override;
    // The frame after its step was stored: ends, starts and updates.
    void run_frame();
    void clear() override;
    int32_t effect_index(idstring name) override;
    idstring effect_name(int32_t index) override;
    bool in_effect(idstring name, const Vector3 &point) override;
    bool in_effect(int32_t id, const Vector3 &point) override;
    int command(idstring name, idstring command, lua_State *L, int first, int last) override;
    int command(int32_t id, idstring command, lua_State *L, int first, int last) override;
    void set_point_of_culling(const Vector3 &point) override;
    void unset_point_of_culling() override;
    Vector3 point_of_culling() override;
    // Only a point a script set culls world actions.
    bool point_of_culling_set() const;

    void set_variable(int32_t number, const Vector3 &value);
    void set_variable_scalar(int32_t number, float value);
    Expression &evaluator();
    // The text compiled by the evaluator; the empty text is the zero vector.
    void compile(const std::string &text, ExpressionProgram &program);
    World *world() const;
    const std::vector<PlayingEffect> &playing() const;
    // The instance of the first record with the id, or null.
    EffectInstance *instance(int32_t id) const;
    // Of the effect being updated, for the run-time lines.
    idstring current_effect_name() const;
    // The frame's physics-effect step, seconds.
    float step() const;
    // Made on first use; cleared with the definitions.
    WaterTracker &water_tracker();

    struct State; // the tables and the playing list, with the file readers

private:
    std::unique_ptr<State> _d;
};

// The game clock's time, seconds.
float game_time();
// Parameter indices 0 to 4 (a script's numbers 1 to 5); any other gets
// "[PhysicEffectManager] Parameter number N is outside 1 to 5" on ERR.
bool accepts_parameter_index(int64_t index);

} // namespace PhysicsEffects
} // namespace vko
