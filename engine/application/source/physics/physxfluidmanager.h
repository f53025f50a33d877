#pragma once

// The fluid managers a physics scene owns: the real one, which queues its
// commands (load, remove emitters, unload, spawn) for the update after
// each fetch, and the empty one for runs without fluids. Both are script
// classes behind the interface "PhysxFluidManagerInterface". Main thread
// only.

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"

#include <map>
#include <string>
#include <vector>

namespace vko {

class PhysxFluidManagerInterface;
class PhysxFluidManager;
class NilPhysxFluidManager;
class ScriptVector3;
class ScriptGQuat;
VKO_SCRIPT_CLASS(PhysxFluidManagerInterface, "PhysxFluidManagerInterface", NoScriptBase);
VKO_SCRIPT_CLASS(PhysxFluidManager, "PhysxFluidManager", PhysxFluidManagerInterface);
VKO_SCRIPT_CLASS(NilPhysxFluidManager, "NilPhysxFluidManager", PhysxFluidManagerInterface);

class PhysxFluidManagerInterface : public ScriptReferenceBase, public ScriptReference<PhysxFluidManagerInterface> {
public:
    static constexpr uint32_t TYPE_ID = 0xFA7B2FBF;
    VKO_SCRIPT_OBJECT(PhysxFluidManagerInterface, push_cached_handle)

    virtual void remove_emitters() = 0;
    virtual void unload() = 0;
    virtual void update() = 0;
    virtual bool has_emitter(idstring name) const = 0;
    virtual void spawn_emitter(idstring definition, const Vector3 &position, const GQuat &orientation) = 0;
    virtual void load(idstring definition) = 0;

    // The script's form of spawn_emitter.
    void spawn_emitter_script(idstring definition, const ScriptVector3 &position, const ScriptGQuat &rotation);
};

class PhysxFluidManager : public PhysxFluidManagerInterface, public ScriptReference<PhysxFluidManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x7FB4630C;
    VKO_SCRIPT_OBJECT(PhysxFluidManager, push_cached_handle)

    enum CommandKind : int32_t { LOAD = 0, REMOVE_EMITTERS = 1, UNLOAD = 2, SPAWN = 3 };
    struct Command {
        CommandKind kind = LOAD;
        idstring definition;
        Vector3 position;
        GQuat orientation;
    };

    void remove_emitters() override;
    void unload() override;
    // Runs the queued commands; the fluids themselves come with their
    // definitions.
    void update() override;
    bool has_emitter(idstring name) const override;
    void spawn_emitter(idstring definition, const Vector3 &position, const GQuat &orientation) override;
    // Queued unless the definition is loaded already.
    void load(idstring definition) override;

    const std::vector<Command> &commands() const { return _commands; }
    bool loaded(idstring definition) const;

private:
    std::map<idstring, int> _definitions;
    std::map<idstring, idstring> _emitter_lookup;
    std::vector<Command> _commands;
};

class NilPhysxFluidManager : public PhysxFluidManagerInterface, public ScriptReference<NilPhysxFluidManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x00B268A4;
    VKO_SCRIPT_OBJECT(NilPhysxFluidManager, push_cached_handle)

    void remove_emitters() override {}
    void unload() override {}
    void update() override {}
    bool has_emitter(idstring) const override { return false; }
    void spawn_emitter(idstring, const Vector3 &, const GQuat &) override {}
    void load(idstring) override {}
};

} // namespace vko
