#pragma once

// One of the effect manager's two particle systems, and the words that the
// particle operators share while an effect definition is read.
//
// A system holds the atoms of the effects it runs, the ids alive at its
// last pass, its two command lists, its freeze scopes and its render data.
// The threaded system is simulated by the effects thread (by the main
// thread once per rendered frame when there is none), the synchronous one
// by the main thread inside the World's update. Between the start of a
// pass and its end everything but the front command list and the
// published alive ids belongs to the simulating thread; the manager hands
// the system over (see effectmanager.h).

#include "particlesystem/atomcontainer.h"
#include "particlesystem/billboardgroups.h"
#include "particlesystem/command.h"
#include "particlesystem/effectid.h"
#include "particlesystem/lightpool.h"
#include "particlesystem/modelgroups.h"
#include "particlesystem/spawnrequest.h"
#include "particlesystem/worldslicer.h"
#include "veskox/collections/symboltable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace effects_tng {

class EffectManager;
struct AtomMold;
struct EffectMold;

class ParticleSystem {
public:
    // Raises for an index that the ids' tag bits cannot hold.
    ParticleSystem(bool threaded, int32_t index);
    ~ParticleSystem();
    ParticleSystem(const ParticleSystem &) = delete;
    ParticleSystem &operator=(const ParticleSystem &) = delete;

    void set_manager(EffectManager *manager) { _manager = manager; }
    EffectManager *manager() const { return _manager; }
    bool threaded() const { return _threaded; }
    // The index shifted into the ids' tag bits.
    uint32_t tag() const { return _tag; }
    // The counter part of the next id spawned here.
    uint32_t next_counter() const { return _next_counter; }
    // The next id: the tag with the counter, which then moves on by one and
    // wraps from 0x7FFFFF to 0. Main thread only.
    EffectId take_id();
    // Tests start the counter where they need it.
    void set_next_counter(uint32_t counter) { _next_counter = counter & COUNTER_MASK; }
    int32_t index() const { return _index; }
    bool owns(EffectId id) const { return tag_of(id) == _tag; }

    AtomContainer &atoms() { return _atoms; }
    const AtomContainer &atoms() const { return _atoms; }
    // One entry per atom alive at the end of the last pass, published by
    // the command application after it; read on the main thread.
    const std::multiset<EffectId> &alive_ids() const { return _alive_ids; }
    // Collected by the running pass.
    const std::multiset<EffectId> &alive_ids_next() const { return _alive_ids_next; }
    BillboardGroups &billboard_groups() { return _billboard_groups; }
    ModelGroups &model_groups() { return _model_groups; }
    LightPool &light_pool() { return _light_pool; }
    WorldSlicer &world_slicer() { return _world_slicer; }
    // Atoms the last pass initialised whose molds name a sound, and whose
    // simulators collide with the world.
    std::vector<AtomInstance *> &sound_atoms() { return _sound_atoms; }
    std::vector<AtomInstance *> &collision_atoms() { return _collision_atoms; }
    // The ids each open scope froze, innermost last.
    const std::vector<std::set<EffectId>> &freeze_scopes() const { return _freeze_scopes; }
    // Effects spawned with a parent since the last command application,
    // then those followed since. Main thread only.
    std::vector<SpawnRequest> &new_attachments() { return _new_attachments; }
    const std::vector<SpawnRequest> &attachments() const { return _attachments; }
    // The front list: appended on the main thread, also while a pass runs.
    std::vector<Command> &commands() { return _commands; }
    // What the next pass executes.
    const std::vector<Command> &executing_commands() const { return _executing_commands; }

    // Drops everything the system runs. The freeze scopes stay: a scope
    // pushed before is still popped later.
    void clear();
    // Erases every atom made from one of the molds, keeping the order of
    // the rest.
    void remove_atoms_of_molds(const std::vector<const AtomMold *> &molds);
    // Before a definition is replaced: its atoms, the commands that name it
    // and what refers to atoms (render data, events, the lists waiting for
    // sound and collision) go; the rest runs on.
    void forget_mold(const EffectMold &mold);

    // Main thread, the system idle: publishes the ids the last pass
    // collected and hands the front list to the next pass.
    void apply_commands();
    // The simulating thread: every command in order; one that raises is
    // dropped, its text kept for the sync, and the rest run on.
    void execute_commands();
    // Raises for a kind this system does not handle.
    void execute_command(const Command &command);
    // A spawn command's atoms. They come with the atom passes; until then a
    // spawn makes none.
    void spawn_atoms(const Command &command);
    // One pass over the atoms: collects the ids alive at its end.
    void simulate();
    // Main thread: what erased atoms left behind is released.
    void dispatch_events();

    // Freezes every atom not frozen yet and remembers its id; raises when
    // it would open the twentieth scope.
    void push_freeze_scope();
    // Thaws every atom of the ids the innermost scope froze; raises when
    // no scope is open.
    void pop_freeze_scope();

    // Errors the simulating thread caught; the sync writes them on ERR.
    void note_error(const std::string &text);
    void report_errors();

    // Tests watch each pass: the observer runs as a simulation starts, on
    // the simulating thread. Set while no pass runs.
    using PassObserver = std::function<void(const ParticleSystem &system)>;
    static void set_pass_observer(PassObserver observer);

private:
    void reset_billboard_data();
    // Keeps the attachments whose effect lived at the last pass and whose
    // parent is there, then takes on the new ones.
    void follow_attachments();

    EffectManager *_manager = nullptr;
    bool _threaded;
    uint32_t _tag;
    uint32_t _next_counter = 0;
    int32_t _index;
    AtomContainer _atoms;
    std::multiset<EffectId> _alive_ids;
    std::multiset<EffectId> _alive_ids_next;
    BillboardGroups _billboard_groups;
    ModelGroups _model_groups;
    LightPool _light_pool;
    WorldSlicer _world_slicer;
    std::vector<AtomInstance *> _sound_atoms;
    std::vector<AtomInstance *> _collision_atoms;
    std::vector<std::set<EffectId>> _freeze_scopes;
    std::vector<SpawnRequest> _new_attachments;
    std::vector<SpawnRequest> _attachments;
    std::vector<Command> _commands;
    std::vector<Command> _executing_commands;
    // What the simulating thread caught since the last report; a frame
    // that fails over and over keeps the first texts and counts the rest.
    std::vector<std::string> _errors;
    size_t _errors_dropped = 0;
};

// Where an operator input takes its value from.
enum InputMode : int32_t {
    INPUT_CHANNEL = 0,        // the particle's channel
    INPUT_SCALED_CHANNEL = 1, // the channel times a curve value
    INPUT_CONSTANT = 2,
    INPUT_KEYS = 3,           // a curve value alone
};

// "channel", "scaled_channel", "constant" or "keys"; any other name (a
// missing attribute reads as the empty one) raises "Unrecognized input
// mode <name>".
InputMode input_mode_from_name(vko::idstring name);

} // namespace effects_tng
