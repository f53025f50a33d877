/*
 * Turns load, unload, remove and spawn requests into commands that wait in _commands until
 * update() goes through them in the order they were made. The calls themselves change no other
 * state: loaded() and has_emitter() answer from two maps that only update() alters. Scripts reach
 * both managers through the bindings at the end, which share the interface's spawn_emitter_script.
 */
#include "physics/physxfluidmanager.h"

#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"

namespace vko {

void PhysxFluidManager::remove_emitters() { _commands.push_back({REMOVE_EMITTERS, idstring(), {}, {}}); }

void PhysxFluidManager::unload() { _commands.push_back({UNLOAD, idstring(), {}, {}}); }

void PhysxFluidManager::update()
{
    std::vector<Command> commands;
    // Swapping leaves _commands empty before the loop starts, so each command is taken once and
    // commands() then lists only later requests.
    commands.swap(_commands);
    for (const Command &command : commands) {
        switch (command.kind) {
        case LOAD: _definitions.emplace(command.definition, 0); break;
        case REMOVE_EMITTERS: break;
        case UNLOAD:
            _definitions.clear();
            _emitter_lookup.clear();
            break;
        case SPAWN: break;
        }
    }
}

bool PhysxFluidManager::has_emitter(idstring name) const { return _emitter_lookup.count(name) > 0; }

void PhysxFluidManager::spawn_emitter(idstring definition, const Vector3 &position, const GQuat &orientation)
{
    _commands.push_back({SPAWN, definition, position, orientation});
}

bool PhysxFluidManager::loaded(idstring definition) const { return _definitions.count(definition) > 0; }

void PhysxFluidManager::load(idstring definition)
{
    // A definition still waiting in the queue does not count as loaded, so two calls before one
    // update() queue two LOADs; the second emplace finds the key and changes nothing.
    if (!loaded(definition))
        _commands.push_back({LOAD, definition, {}, {}});
}

void PhysxFluidManagerInterface::spawn_emitter_script(idstring definition, const ScriptVector3 &position,
                                                      const ScriptGQuat &rotation)
{
    // The virtual call lets one script method serve both managers.
    spawn_emitter(definition, position, rotation);
}

void ScriptBinding<PhysxFluidManagerInterface>::methods(ScriptMethods<PhysxFluidManagerInterface> &) {}

void ScriptBinding<PhysxFluidManager>::methods(ScriptMethods<PhysxFluidManager> &m)
{
    m.method<&PhysxFluidManager::spawn_emitter_script>("spawn_emitter"); // spawn_emitter(definition, position, rotation)
    m.method<&PhysxFluidManager::load>("load");                          // load(definition)
}

void ScriptBinding<NilPhysxFluidManager>::methods(ScriptMethods<NilPhysxFluidManager> &m)
{
    m.method<&NilPhysxFluidManager::spawn_emitter_script>("spawn_emitter"); // spawn_emitter(definition, position, rotation)
    m.method<&NilPhysxFluidManager::load>("load");                          // load(definition)
}

} // namespace vko
