/*
 * Declares a sound world whose overrides are empty or return constants in place; the two that push
 * a table are defined in the source file. Constructing it makes it the current sound world and
 * destroying it ends that, so its lifetime decides what the rest of the program finds. It holds a
 * device pointer and a configuration, which it hands back on request and uses for nothing else.
 */
#pragma once

// The server's sound world: it accepts every call of the sound-world
// interface, keeps no sound state and answers every query with nothing, an
// empty table, 0 or the empty name. Scripts see it as "Sound", of the class
// "SoundWorld".

#include "veskox/sound/soundworld.h"

#include <cstdint>
#include <vector>

namespace openal {
// The script class declaration below names the type ahead of its definition, so it has to be
// declared first.
class EmptyWorld;
}

namespace vko {
VKO_SCRIPT_CLASS(openal::EmptyWorld, "SoundWorld", NoScriptBase);
}

namespace openal {

// Used through a pointer alone in this header, so the full definition is not needed.
class Device;

class EmptyWorld : public vko::SoundWorld, public vko::ScriptReference<EmptyWorld> {
public:
    // Scripts can read this as `SoundWorld.type_id`, and the tests spell the number out, so a
    // change here shows in both.
    static constexpr uint32_t TYPE_ID = 0x2B327341;
    VKO_SCRIPT_REGISTRATION(EmptyWorld)

    // A stored sound configuration; nothing on the server reads it.
    struct Configuration {
        std::vector<vko::idstring> first;
        std::vector<vko::idstring> second;
        // Zero from the start, so a world that was given no configuration still returns defined
        // values.
        int32_t values[2] = {0, 0};
    };

    // Publishes itself as the sound world.
    explicit EmptyWorld(Device *device);
    ~EmptyWorld() override;

    Device *device() const { return _device; }

    // Matches the class's own number and nothing else; for the base classes ask `is_a`.
    bool is_kind_of(uint32_t id) const override { return id == TYPE_ID; }
    // The bases are listed by hand, so a new base with its own number must be added here. The
    // number of `vko::SoundWorld`, for example, gives true here and false in `is_kind_of`.
    bool is_a(uint32_t id) const override
    {
        return id == TYPE_ID || id == vko::SoundWorld::TYPE_ID || id == vko::CanHaveWeakPointer::TYPE_ID;
    }
    uint32_t type_id() const override { return TYPE_ID; }
    // The handle may outlive the world: once the object is gone, `alive()` on it answers false.
    void push(lua_State *L) override { vko::ScriptReference<EmptyWorld>::push_cached_handle(L, this); }

    void set_mask(int32_t) override {}
    void update(float) override {}
    void reset() override {}
    vko::SoundInstance *make_bank(vko::idstring, vko::idstring) override { return nullptr; }
    vko::SoundInstance *make(vko::idstring) override { return nullptr; }
    void set_volume(vko::idstring, float) override {}
    float get_volume(vko::idstring) override { return 0.0f; }
    void clear_listeners() override {}
    // Every listener gets the number 0, so the numbers tell no two listeners apart; the other
    // listener methods ignore them.
    int32_t add_listener(vko::Object3D *, const vko::Variant &, const vko::Variant &) override { return 0; }
    void set_listener(int32_t, vko::Object3D *, const vko::Variant &, const vko::Variant &) override {}
    void set_listener_enabled(int32_t, bool) override {}
    void remove_listener(int32_t) override {}
    // The 0 is a count of Lua results, not a value, and nothing is pushed.
    int listener(lua_State *, int32_t) override { return 0; }
    void set_listener_parameter(int32_t, const std::string &, const std::string &) override {}
    std::string listener_parameter(int32_t, const std::string &) override { return std::string(); }
    int listeners(lua_State *L) override;
    void set_control(vko::idstring, vko::idstring, float) override {}
    float get_control(vko::idstring, vko::idstring) override { return 0.0f; }
    void set_control_ramp(vko::idstring, vko::idstring, float, float, float) override {}
    void set_environment(vko::idstring) override {}
    void set_environment_blend(vko::idstring, vko::idstring, float) override {}
    void blend_environment(vko::idstring, float) override {}
    int32_t num_environments() override { return 0; }
    vko::idstring environment_name(int32_t) override { return vko::idstring(); }
    float environment_parameter(vko::idstring, vko::idstring) override { return 0.0f; }
    void set_occlusion_range(float, float) override {}
    int set_occlusion_slot_mask(lua_State *) override { return 0; }
    void post_update() override {}
    int playing_in_sphere(lua_State *L) override;
    void reset_occlusion() override {}
    void set_falloff(float, float) override {}

    // Stores a copy. A reference taken earlier from `configuration()` then shows the new contents,
    // as it refers to the same member.
    void set_configuration(const Configuration &configuration) { _configuration = configuration; }
    const Configuration &configuration() const { return _configuration; }

private:
    // Borrowed: the destructor does not free it, so whoever uses `device()` must have kept the
    // device alive.
    Device *_device;
    Configuration _configuration;
};

} // namespace openal
