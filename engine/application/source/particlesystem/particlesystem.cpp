/*
 * Runs one set of effect atoms in a cycle shared by the main and the simulating thread. Commands
 * gather in a front list; apply_commands swaps it to the back and publishes the ids of the
 * previous pass, execute_commands works through the back list, and simulate collects the ids for
 * the next publication. Both swaps happen in apply_commands, so it has to run between passes.
 * Errors caught on the way wait in a bounded list until report_errors writes them.
 */
#include "particlesystem/particlesystem.h"

#include "particlesystem/effectmanager.h"
#include "particlesystem/effectmold.h"
#include "veskox/sound/soundworld.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

namespace effects_tng {

namespace {

// Effect tools match these errors by their source and line.
constexpr const char *SOURCE = "particlesystem";
// Part of the error text itself, so these values stay as they are when the code around them moves.
constexpr int UNKNOWN_MODE_LINE = 277;
constexpr const char *MANAGER_SOURCE = "engine/application/source/particlesystem/particlesystem_manager";
constexpr int SET_INDEX_LINE = 577;
constexpr int UNHANDLED_KIND_LINE = 1718;
constexpr int TOO_MANY_SCOPES_LINE = 1897;
constexpr int NO_SCOPE_LINE = 1910;

constexpr size_t MAX_FREEZE_SCOPES = 19;
// Texts kept between two reports.
constexpr size_t MAX_KEPT_ERRORS = 100;

// One observer for every system in the process, built empty on first use; simulate skips an empty
// one.
ParticleSystem::PassObserver &pass_observer()
{
    static ParticleSystem::PassObserver observer;
    return observer;
}

} // namespace

ParticleSystem::ParticleSystem(bool threaded, int32_t index)
    : _threaded(threaded), _tag(static_cast<uint32_t>(index) << COUNTER_BITS), _index(index)
{
    // Index 0 gives tag 0 and index 1 gives 0x00800000; index 2 is refused, since its bit would
    // lie above the tag.
    if (!(index < std::pow(2.0, ID_BITS))) {
        std::ostringstream limit;
        limit << std::pow(2.0, ID_BITS);
        vko::raise_assertion(MANAGER_SOURCE, SET_INDEX_LINE, "set_index < pow(2.0, ID_BITS)",
                             "Cannot have more effect sets than " + limit.str());
    }
}

ParticleSystem::~ParticleSystem() = default;

EffectId ParticleSystem::take_id()
{
    const EffectId id = static_cast<EffectId>(_tag | _next_counter);
    _next_counter = (_next_counter + 1) & COUNTER_MASK; // ids wrap: an effect lives far shorter than 2^23 spawns
    return id;
}

void ParticleSystem::clear()
{
    _atoms.clear();
    _atoms.release_pending();
    _alive_ids.clear();
    _alive_ids_next.clear();
    // Bare pointers to atoms that were just cleared, so neither list may keep any.
    _sound_atoms.clear();
    _collision_atoms.clear();
    _new_attachments.clear();
    _attachments.clear();
    _commands.clear();
    _executing_commands.clear();
    reset_billboard_data();
    _model_groups.start_frame();
    _model_groups.prepare();
    _model_groups.start_frame();
    _world_slicer.clear();
}

void ParticleSystem::reset_billboard_data()
{
    // Sized to nothing between two swaps, so that neither buffer keeps data.
    _billboard_groups.swap();
    _billboard_groups.prepare();
    _billboard_groups.swap();
}

void ParticleSystem::remove_atoms_of_molds(const std::vector<const AtomMold *> &molds)
{
    // erase returns the position that now holds the next atom, so the index advances only when an
    // atom stays; stepping on after an erase would skip the second of two neighbours.
    for (size_t position = 0; position < _atoms.atoms().size();) {
        const AtomMold *mold = _atoms.atoms()[position]->mold;
        if (std::find(molds.begin(), molds.end(), mold) != molds.end())
            position = _atoms.erase(position);
        else
            ++position;
    }
}

void ParticleSystem::forget_mold(const EffectMold &mold)
{
    // Atoms are matched by the address of their AtomMold, so this has to run while the old
    // definition still exists.
    std::vector<const AtomMold *> molds;
    for (const std::unique_ptr<AtomMold> &atom : mold.atoms)
        molds.push_back(atom.get());
    remove_atoms_of_molds(molds);
    reset_billboard_data();
    const auto names_mold = [&mold](const Command &command) { return command.definition == &mold; };
    std::erase_if(_commands, names_mold);
    std::erase_if(_executing_commands, names_mold);
    _sound_atoms.clear();
    _collision_atoms.clear();
}

void ParticleSystem::apply_commands()
{
    // Published first, because follow_attachments below tests against the ids of the pass just
    // finished.
    std::swap(_alive_ids, _alive_ids_next);
    _alive_ids_next.clear();
    _world_slicer.age(_manager->time_step());
    AtomContainer::start_sounds(_sound_atoms, vko::SoundWorld::instance());
    AtomContainer::grab_world(_collision_atoms, _world_slicer);
    follow_attachments();
    // The back list is normally empty by now; commands that no pass has executed are dropped by
    // the clear below.
    std::swap(_commands, _executing_commands);
    _commands.clear();
}

void ParticleSystem::follow_attachments()
{
    std::erase_if(_attachments, [this](const SpawnRequest &request) {
        return request.parent.expired() || _alive_ids.count(request.effect) == 0;
    });
    // New requests join after the sifting: no pass has seen their effects yet, so their ids are
    // not alive and they would be thrown out at once.
    _attachments.insert(_attachments.end(), _new_attachments.begin(), _new_attachments.end());
    _new_attachments.clear();
}

void ParticleSystem::execute_commands()
{
    for (size_t i = 0; i < _executing_commands.size(); ++i) { // the end read again: a command may queue more
        // A copy, since a command that queues another may reallocate the vector under a reference.
        const Command command = _executing_commands[i];
        try {
            execute_command(command);
        } catch (const vko::ErrorWithCStack &error) {
            note_error(error.what());
        }
    }
    _executing_commands.clear();
}

void ParticleSystem::execute_command(const Command &command)
{
    switch (command.kind) {
    case COMMAND_SPAWN:
        spawn_atoms(command);
        break;
    case COMMAND_KILL:
        _atoms.kill(command.effect_id);
        break;
    case COMMAND_REGISTER_LISTENER:
        _atoms.register_listener(command.effect_id, command.atom_name, command.event_name, command.script_function);
        break;
    case COMMAND_PUSH_FREEZE_SCOPE:
        push_freeze_scope();
        break;
    case COMMAND_POP_FREEZE_SCOPE:
        pop_freeze_scope();
        break;
    default:
        vko::raise_assertion(MANAGER_SOURCE, UNHANDLED_KIND_LINE, "false", "Unhandled item type");
    }
}

void ParticleSystem::spawn_atoms(const Command &) {}

void ParticleSystem::simulate()
{
    if (const PassObserver &observer = pass_observer())
        observer(*this);
    // An effect with three atoms enters its id three times. Nothing is cleared here;
    // apply_commands emptied the set before the pass.
    for (const std::unique_ptr<AtomInstance> &atom : _atoms.atoms())
        _alive_ids_next.insert(atom->effect_id);
}

void ParticleSystem::dispatch_events() { _atoms.release_pending(); }

void ParticleSystem::push_freeze_scope()
{
    if (_freeze_scopes.size() >= MAX_FREEZE_SCOPES) // the twentieth is refused before it opens
        vko::raise_assertion(MANAGER_SOURCE, TOO_MANY_SCOPES_LINE, "_freeze_scopes.size() < 20",
                             "Too many freeze scopes");
    // The scope opens even when no atom is left to freeze, so that each push has its pop.
    std::set<EffectId> &scope = _freeze_scopes.emplace_back();
    for (const std::unique_ptr<AtomInstance> &atom : _atoms.atoms()) {
        if (atom->frozen == 0) { // frozen before the push: not this scope's to thaw
            atom->frozen = 1;
            scope.insert(atom->effect_id);
        }
    }
}

void ParticleSystem::pop_freeze_scope()
{
    if (_freeze_scopes.empty())
        vko::raise_assertion(MANAGER_SOURCE, NO_SCOPE_LINE, "_freeze_scopes.size() != 0", "No freeze scopes to pop");
    // Ids whose atoms have gone since the push find nothing to thaw. The scope is removed only
    // after the loop, which reads its set.
    for (EffectId id : _freeze_scopes.back()) {
        for (AtomInstance *atom : _atoms.atoms_of(id))
            atom->frozen = 0;
    }
    _freeze_scopes.pop_back();
}

void ParticleSystem::note_error(const std::string &text)
{
    // With 130 failures since the last report, 100 texts are kept and the report ends with "30
    // more errors".
    if (_errors.size() < MAX_KEPT_ERRORS)
        _errors.push_back(text);
    else
        ++_errors_dropped;
}

void ParticleSystem::report_errors()
{
    for (const std::string &text : _errors)
        vko::ERR << "[EffectManager] " << text << std::endl;
    if (_errors_dropped != 0)
        vko::ERR << "[EffectManager] " << _errors_dropped << " more errors" << std::endl;
    _errors.clear();
    _errors_dropped = 0;
}

void ParticleSystem::set_pass_observer(PassObserver observer) { pass_observer() = std::move(observer); }

InputMode input_mode_from_name(vko::idstring name)
{
    static const vko::idstring channel("channel");
    static const vko::idstring scaled_channel("scaled_channel");
    static const vko::idstring constant("constant");
    static const vko::idstring keys("keys");
    if (name == channel)
        return INPUT_CHANNEL;
    if (name == scaled_channel)
        return INPUT_SCALED_CHANNEL;
    if (name == constant)
        return INPUT_CONSTANT;
    if (name == keys)
        return INPUT_KEYS;
    // Must not return: there is no mode to hand back after it.
    vko::raise_assertion(SOURCE, UNKNOWN_MODE_LINE, "false", "Unrecognized input mode " + name.s());
}

} // namespace effects_tng
