#pragma once

// A scene: a set of objects drawn and updated together, with its textures
// under a directory of its own. The World is one; the Application makes
// further ones (stand-alone scenes, underlays) from the scene configuration
// and publishes each to scripts under its scene name.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/render/renderable.h"
#include "veskox/scene/lightset.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/weakpointer.h"
#include "veskox/time/playbackclock.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vko {
class Animatable;
class Camera;
class CullingGroup;
class CullingManager;
class CullingOctree;
class DebugLineBuffer;
class Light;
class LineObject3D;
class MaterialManager;
class Material;
class ModelLocker;
class Object3D;
class ObjectDatabase;
class PersistentObject;
class RetainedTextures;
class XMLNode;
}

namespace gui {
class Gui;
}

namespace ps3_name_collision {
class SceneManager;
}

namespace vko {
VKO_SCRIPT_CLASS(ps3_name_collision::SceneManager, "SceneManager", NoScriptBase);
}

namespace ps3_name_collision {

// The script base brings the weak-pointer base; a second one would make
// handles ambiguous.
class SceneManager : public vko::ScriptReferenceBase,
                     public vko::ScriptReference<SceneManager>,
                     public vko::Renderable {
public:
    static constexpr uint32_t TYPE_ID = 0x944A990D;
    VKO_SCRIPT_OBJECT(SceneManager, push_cached_handle)

    // The name is the scene's directory (a data path, the scene's name and
    // a trailing "\\"). A scene that shares drawers draws into the
    // engine's own; the others make and own theirs.
    SceneManager(const std::string &name, bool shares_drawers);
    ~SceneManager() override;
    SceneManager(const SceneManager &) = delete;
    SceneManager &operator=(const SceneManager &) = delete;

    const std::string &name() const { return _name; }
    const std::string &texture_directory() const { return _name; }

    // What scenes need of the Application above them, handed in by it:
    // whether its first pause flag is set, and the render interface's finish
    // of pending render work before a load or an unload. Until then a scene
    // runs unpaused with no render work to wait for.
    static inline bool (*paused_reader)() = nullptr;
    static inline void (*render_work_finisher)() = nullptr;

    // Called once, after the Application has made every service.
    virtual void post_init() {}
    // With the scene's drawers current (DebugLineScope): clears the frame's
    // lines (those of places 1 and 2 stay, refusing more, while paused),
    // steps the line buffer by the game clock, then update_contents.
    virtual void update(float dt);
    // Program start empties every scene.
    virtual void clear() { unload(); }
    // The renderable's operation, reached from a viewport's render.
    void render(vko::RenderDevice *device) override;

    // Scene descriptions and scene files. Load reads the description and
    // the scene files it names, then unloads, then applies what it read: a
    // file that fails its checks raises a DataError naming it, and the scene
    // stays as it was.
    virtual void load(const std::string &path);
    virtual void unload();
    virtual void load_scene_file(const std::string &path);
    virtual void read_scene_node(const vko::XMLNode &node);
    virtual void read_load_scene(const vko::XMLNode &node);
    void apply_shadow_casters();
    // While at least one scene file is held.
    bool loaded() const { return !_scene_files.empty(); }
    // The object of that name among the loaded scene files; null when none.
    virtual vko::Object3D *get_object(vko::idstring name) const;
    // The material of that name in the held configuration; null without one.
    vko::Material *material(vko::idstring name) const;
    vko::MaterialManager *material_configuration() const { return _material_configuration; }
    const std::string &directory() const { return _directory; }

    // Null once the light is gone: scripts may name a light of a unit or of
    // another scene, deleted while this scene still holds it.
    vko::Light *global_shadow_caster() const;
    void set_global_shadow_caster(vko::Light *light);

    vko::CullingManager &culling_manager() const { return *_culling_manager; }
    vko::CullingGroup &culling_group() const { return *_culling_group; }
    gui::Gui &gui() const { return *_gui; }
    vko::ModelLocker &model_locker() const { return *_model_locker; }
    bool shares_drawers() const { return _shares_drawers; }
    // Index 0 to 3: the drawers of the engine's places 1, 2, 3 and 5.
    vko::LineObject3D &line_object(int32_t index) const { return *_line_objects[index]; }
    vko::DebugLineBuffer &debug_line_buffer() const { return *_debug_line_buffer; }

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
    vko::Light *create_light(const std::string &type, const std::string &texture = std::string());
    // The light's kind and flags from the type's words; "cube_projection"
    // and "plane_projection" give it the named texture as its projection.
    void apply_light_type(vko::Light &light, const std::string &type, const std::string &texture);
    // Each leaves the scene at once and is deleted after the frame; one the
    // scene did not create logs a warning and stays.
    void delete_camera(vko::Camera *camera);
    void delete_light(vko::Light *light);
    // One last animation update, then the scene animates it no more.
    void freeze(vko::Object3D &object);

    // Ambient-cube files: a count, then far range, position and six face
    // colours per cube. Loading makes each cube a created light, moved by
    // the offset and frozen.
    void save_ambient_cubes(const std::vector<vko::Light *> &cubes, const std::string &path);
    void load_ambient_cubes(const std::string &path, const vko::Vector3 &offset);

    const std::vector<vko::Animatable *> &animatables() const { return _animatables; }
    const vko::LightSet &lights() const { return _lights; }
    const vko::LightSet &ambient_cubes() const { return _ambient_cubes; }
    // A light of a model joins or leaves the set of its kind, as the model
    // is enabled or disabled; each move counts that set's change.
    void add_model_light(vko::Light &light) { light_set_of(light).add_light(&light); }
    void remove_model_light(vko::Light &light) { leave_light_set(light); }

protected:
    // Only the World has one; unload clears it.
    void set_culling_octree(vko::CullingOctree *octree) { _culling_octree = octree; }
    // The animatables in order, the GUI, then the light bounds for culling.
    void update_contents();
    // Lets the render interface finish what it has pending.
    static void finish_render_work();
    // Every configuration the scene descriptions retrieved back to the
    // cache (for unload).
    void release_material_configurations();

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

    vko::MaterialManager *_material_configuration = nullptr; // the cache's, given back at unload
    std::vector<vko::MaterialManager *> _material_configurations; // retrieved before the last one, given back too
    std::unique_ptr<vko::ModelLocker> _model_locker;
    vko::WeakPointer<vko::Light> _global_shadow_caster;
    std::map<vko::idstring, vko::Object3D *> _objects_by_name; // of the scene files
    std::vector<std::unique_ptr<vko::Object3D>> _owned_objects;
    std::vector<vko::Animatable *> _animatables;
    std::vector<std::unique_ptr<vko::Object3D>> _created_objects; // by scripts
    vko::LightSet _lights;
    vko::LightSet _ambient_cubes;
    std::vector<vko::LightSet *> _all_light_sets; // of the scene files
    std::set<vko::idstring> _shadow_caster_names;  // waiting for the end of the load
    std::unique_ptr<vko::CullingManager> _culling_manager;
    std::unique_ptr<vko::CullingGroup> _culling_group;
    std::vector<std::unique_ptr<vko::ObjectDatabase>> _scene_files; // in load order
    std::map<vko::idstring, Animation> _animations;
    std::unique_ptr<gui::Gui> _gui;
    std::unique_ptr<vko::RetainedTextures> _projection_textures;
    std::string _name;
    std::string _directory = "\\";
    vko::LineObject3D *_line_objects[4] = {};
    vko::DebugLineBuffer *_debug_line_buffer = nullptr;
    bool _shares_drawers = false;
    vko::CullingOctree *_culling_octree = nullptr;
    std::vector<vko::Renderable *> _drawn; // by the last render's traversal, kept for its room

    vko::LightSet &light_set_of(const vko::Light &light);
    // Out of the set that holds it, counting that set's change: the set of
    // its kind, unless it was re-typed since it joined the other.
    void leave_light_set(vko::Light &light);
    // Into the scene as its scene files bring it (in file order).
    void add_file_object(vko::PersistentObject &object);
    // Held as the scene's, and applied to the last scene file loaded.
    void apply_configuration(vko::idstring name);
    // The elements of a load_scene element.
    void read_object_node(const vko::XMLNode &node);
    void read_light_node(const vko::XMLNode &node);
    void read_animation_group_node(const vko::XMLNode &node);
    // Whether the scene made the object; a warning naming the method if not.
    bool created_here(const vko::Object3D *object, const char *method) const;
    // Out of the created objects and the animatables, deleted after the frame.
    void release_created(vko::Object3D *object);

    // What a load reads before the unload (scenefiles.cpp). A missing or
    // empty description reads as none, and the load leaves the scene empty.
    struct Description;
    void read_description(const std::string &path, Description &description) const;
    // The load_scene elements of what was read, then the shadow casters.
    void apply_description(Description &description);
    // The files a load read, until load_scene_file takes them.
    std::vector<std::pair<std::string, std::unique_ptr<vko::ObjectDatabase>>> _read_ahead;
};

} // namespace ps3_name_collision
