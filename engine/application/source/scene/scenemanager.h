#pragma once

// A scene: a set of objects drawn and updated together, with its textures
// under a directory of its own. The World is one; the Application makes
// further ones (stand-alone scenes, underlays) from the scene configuration
// and publishes each to scripts under its scene name.

#include "veskox/script/scriptclass.h"
#include "veskox/time/playbackclock.h"
#include "veskox/collections/symboltable.h"
#include "veskox/scene/lightset.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vko {
class Animatable;
class Camera;
class Light;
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

    explicit SceneManager(const std::string &texture_directory);
    ~SceneManager() override;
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

    // Cameras and lights made by scripts belong to the scene and are
    // animated by it. A light joins the set of its kind: ambient cubes
    // (kind 5, far range 1000) apart from the others.
    vko::Camera *create_camera();
    vko::Light *create_light(const std::string &type);
    // Each leaves the scene at once and is deleted after the frame; one the
    // scene did not create logs a warning and stays.
    void delete_camera(vko::Camera *camera);
    void delete_light(vko::Light *light);
    // One last animation update, then the scene animates it no more.
    void freeze(vko::Object3D &object);

    const std::vector<vko::Animatable *> &animatables() const { return _animatables; }
    const vko::LightSet &lights() const { return _lights; }
    const vko::LightSet &ambient_cubes() const { return _ambient_cubes; }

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
    std::vector<vko::Animatable *> _animatables;
    std::vector<std::unique_ptr<vko::Object3D>> _created_objects;
    vko::LightSet _lights;
    vko::LightSet _ambient_cubes;

    vko::LightSet &light_set_of(const vko::Light &light);
    // Whether the scene made the object; a warning naming the method if not.
    bool created_here(const vko::Object3D *object, const char *method) const;
    // Out of the created objects and the animatables, deleted after the frame.
    void release_created(vko::Object3D *object);
};

} // namespace ps3_name_collision
