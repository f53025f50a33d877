#pragma once

// The sound world as the engine and the game scripts talk to it: listeners,
// sound instances for scene objects and effects, volumes, controls,
// environments and occlusion. The process has one, published as the
// instance by the Application; the server's is the empty world, which
// accepts every call and plays nothing.

#include "veskox/script/scriptclass.h"
#include "veskox/script/variant.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>

namespace vko {

class Object3D;
class SoundInstance;
class SoundWorld;
VKO_SCRIPT_CLASS(SoundWorld, "SoundWorld", NoScriptBase);

class SoundWorld : public ScriptReferenceBase, public ScriptReference<SoundWorld>, public Singleton<SoundWorld> {
public:
    static constexpr uint32_t TYPE_ID = 0xF2B056FE;
    VKO_SCRIPT_REGISTRATION(SoundWorld)

    ~SoundWorld() override;

    virtual void set_mask(int32_t mask) = 0;
    virtual void update(float seconds) = 0;
    virtual void reset() = 0;
    // Null when the world plays nothing for that cue.
    virtual SoundInstance *make_bank(idstring bank, idstring cue) = 0;
    virtual SoundInstance *make(idstring cue) = 0;
    virtual void set_volume(idstring category, float volume) = 0;
    virtual float get_volume(idstring category) = 0;
    virtual void clear_listeners() = 0;
    virtual int32_t add_listener(Object3D *object, const Variant &first, const Variant &second) = 0;
    virtual void set_listener(int32_t id, Object3D *object, const Variant &first, const Variant &second) = 0;
    virtual void set_listener_enabled(int32_t id, bool enabled) = 0;
    virtual void remove_listener(int32_t id) = 0;
    // Pushes what scripts get for the listener; answers the count.
    virtual int listener(lua_State *L, int32_t id) = 0;
    virtual void set_listener_parameter(int32_t id, const std::string &name, const std::string &value) = 0;
    virtual std::string listener_parameter(int32_t id, const std::string &name) = 0;
    virtual int listeners(lua_State *L) = 0;
    virtual void set_control(idstring name, idstring control, float value) = 0;
    virtual float get_control(idstring name, idstring control) = 0;
    virtual void set_control_ramp(idstring name, idstring control, float from, float to, float seconds) = 0;
    virtual void set_environment(idstring environment) = 0;
    virtual void set_environment_blend(idstring first, idstring second, float blend) = 0;
    virtual void blend_environment(idstring environment, float blend) = 0;
    virtual int32_t num_environments() = 0;
    virtual idstring environment_name(int32_t index) = 0;
    virtual float environment_parameter(idstring environment, idstring parameter) = 0;
    virtual void set_occlusion_range(float near, float far) = 0;
    // Both read their own script arguments from the second on.
    virtual int set_occlusion_slot_mask(lua_State *L) = 0;
    virtual void post_update() = 0;
    virtual int playing_in_sphere(lua_State *L) = 0;
    virtual void reset_occlusion() = 0;
    virtual void set_falloff(float near, float far) = 0;

    bool is_a(uint32_t id) const override { return id == TYPE_ID || id == CanHaveWeakPointer::TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

protected:
    SoundWorld() = default;
};

} // namespace vko
