#pragma once

// A scene: a set of objects drawn and updated together, with its textures
// under a directory of its own. The World is one; the Application makes
// further ones (stand-alone scenes, underlays) from the scene configuration
// and publishes each to scripts under its scene name.

#include "veskox/script/scriptclass.h"
#include "veskox/time/playbackclock.h"
#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vko {
class Animatable;
class Object3D;
}

namespace ps3_name_collision {
class SceneManager;
}

namespace vko {
VKO_SCRIPT_CLASS(ps3_name_collision::SceneManager, "SceneManager", NoScriptBase);
}

namespace ps3_name_collision {

class SceneManager : public vko::ScriptReferenceBase, public vko::ScriptReference<SceneManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x944A990D;
    VKO_SCRIPT_OBJECT(SceneManager, push_cached_handle)

    explicit SceneManager(const std::string &texture_directory) : _texture_directory(texture_directory) {}
    SceneManager(const SceneManager &) = delete;
    SceneManager &operator=(const SceneManager &) = delete;

    const std::string &texture_directory() const { return _texture_directory; }

    // Called once, after the Application has made every service.
    virtual void post_init() {}
    virtual void update(float) {}
    // Empties the scene when a program starts.
    virtual void clear() {}
    // The scene object of that name; null when there is none.
    virtual vko::Object3D *get_object(vko::idstring name) const { (void)name; return nullptr; }

    // Named animation groups, each with a clock of its own that starts
    // stopped at 0. Joining a group drives the animatable by the group's
    // clock and grows the group to the animatable's length.
    void add_to_animation_group(vko::idstring group, vko::Animatable &animatable);
    bool has_animation(vko::idstring group) const { return _animations.count(group) != 0; }
    // Each settles a reached play-to target first. An unknown group logs a
    // warning; time and length then give 0, is_animation_playing false.
    void play_animation(vko::idstring group, float speed);
    void play_animation_to(vko::idstring group, float target);
    void set_animation_time(vko::idstring group, float time);
    void stop_animation(vko::idstring group);
    float animation_time(vko::idstring group);
    float animation_length(vko::idstring group);
    // Running and short of the group's length.
    bool is_animation_playing(vko::idstring group);

protected:
    // The clocks go with the scene's animatables, at unload.
    void clear_animations() { _animations.clear(); }

private:
    struct Animation {
        float length = 0.0f;
        std::unique_ptr<vko::PlaybackClock> clock;
    };
    // The group; null (and a warning) for an unknown one.
    Animation *find_animation(vko::idstring group);
    // The group's clock with a reached target settled; null (and a warning)
    // for an unknown group.
    Animation *settled_animation(vko::idstring group);

    std::string _texture_directory;
    std::map<vko::idstring, Animation> _animations;
};

} // namespace ps3_name_collision
