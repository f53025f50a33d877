#pragma once

// The particle effects' manager: every effect definition loaded and every
// effect running, the latter in two particle systems. The World makes the
// one manager, owns it and publishes it (EffectWorld); scripts reach it as
// "EffectManager" through World:effect_manager().
//
// The threaded system is simulated by the thread "vkoEffects" while the
// main thread goes on with the next frame; without the thread the main
// thread runs it once per rendered frame. A rendered frame calls, in order:
//   update     (World::update)       the synchronous system's whole pass;
//                                     without the thread, the threaded one's
//   sync       (after the flush)      waits for the thread and hands it the
//                                     frame's step, wind, cameras and
//                                     commands; once between two end_frames
//   render     (per World camera)     records the camera, submits the groups
//   end_frame  (end of the render)    starts the thread's next pass
// A frame that does not render starts no pass. The threaded system is the
// thread's from the signal in end_frame until the thread marks itself
// ready, and the main thread's from wait_for_thread's return until the
// next signal: every main-thread touch of it waits first. Only the front
// command lists and the published alive ids stay on the main side.
//
// What the thread or a pass raises is caught where it is raised: the
// failing command is dropped, the rest run on, and the text reaches ERR,
// after "[EffectManager] ", at the next sync.

#include "particlesystem/command.h"
#include "particlesystem/effectcamera.h"
#include "particlesystem/effectid.h"
#include "particlesystem/effectmold.h"
#include "physics/wind.h"
#include "veskox/collections/symboltable.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/scriptclass.h"
#include "veskox/threads/threadmanager.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class RenderInterfaceBase;

namespace vko {
class Camera;
class GQuat;
class Node;
class Object3D;
class RenderDevice;
class Timer;
}

namespace effects_tng {
class EffectManager;
class ParticleSystem;
}

namespace vko {
VKO_SCRIPT_CLASS(effects_tng::EffectManager, "EffectManager", NoScriptBase);
}

namespace effects_tng {

class EffectManager : public vko::RenderStateObject,
                      public vko::ScriptReferenceBase,
                      public vko::ScriptReference<EffectManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x532A7410;
    VKO_SCRIPT_OBJECT(EffectManager, push_cached_handle)

    using Definitions = std::map<vko::idstring, std::unique_ptr<EffectMold>>;

    // The thread exists when the context's effects_tng "multithreaded" is
    // on, the processor has three cores or more and a thread manager runs
    // (without one, in tools and tests, the main thread simulates both
    // systems). A thread the system refuses raises.
    EffectManager();
    // The thread runs one more pass, leaves and is joined; then every
    // running effect and every definition goes.
    ~EffectManager() override;

    bool is_kind_of(uint32_t type_id) const override;

    bool has_effect(vko::idstring name) const;
    // Loads the definition of the resource database's "effect" entry of the
    // name, unless it is loaded and reload is false. Main thread only.
    void load(vko::idstring name, bool reload = false);
    // Compiles an "effect" element under the name: waits for the thread (or
    // runs the threaded system's frame step), settles the renderer, and on
    // a reload drops everything that runs or waits on the old definition
    // before the new one replaces it. A definition that fails to read,
    // reaching itself through its uses included, raises a DataError naming
    // it ("<entry path>: " or "Effect <name>: ", a used definition naming
    // itself) and registers nothing; a failed reload keeps the old one and
    // what runs on it.
    void load_node(const vko::Node &node, vko::idstring name, bool reload = false);
    // The fade-out margin of a fade-out distance: clamp(0.2 x d, 100, 5000).
    float fade_out_margin(float distance) const;
    // Whether the owning system's last published pass had an atom of the
    // id; false for an id of no system.
    bool alive(EffectId id) const;
    // A spawn request, answered at once with the effect's id: the spawn
    // command goes to the synchronous system when forced, else to the
    // threaded one. With a parent, position and rotation are relative to
    // it and the effect follows it; the velocity is always the world's.
    // NO_EFFECT while spawning is disabled, and for a name without a
    // loaded definition (then one ERR line). Main thread only.
    EffectId spawn_effect(vko::idstring name, const vko::Vector3 &position, const vko::GQuat &rotation,
                          const vko::Vector3 &velocity, vko::Object3D *parent, float quality, bool force_synch);
    // Kinds 8 to 11 go to every system, the others to the owner of their
    // id; a command of no system's id is dropped. Main thread only.
    void push_command(const Command &command);
    // The context's effects quality, which spawns that name none use.
    void set_quality(float quality);
    // A change is seen by the next pass.
    void set_update_enabled(bool enabled);
    void set_rendering_enabled(bool enabled);
    void set_spawns_enabled(bool enabled);
    bool update_enabled() const;
    bool rendering_enabled() const;
    bool spawns_enabled() const;

    // Drops every running effect; the definitions stay.
    void clear_all();
    // Drops every running effect, then every definition not named.
    void unload_unused(const std::set<vko::idstring> &keep);
    void release_lights();

    // Returns once the thread is idle or has left its loop; at once without
    // a thread. Spins a while, then blocks.
    void wait_for_thread();
    void update();
    // The render-state sync; the flags are ignored.
    void sync(uint32_t flags) override;
    // For each camera the World renders: the camera is recorded for the
    // pass after the next sync; the render data goes to the device while
    // rendering is enabled, inside the render interface's
    // "loading_environment".
    void render(vko::RenderDevice *device);
    void end_frame();

    // A rendered camera, into the list the next sync makes current.
    void record_camera(const vko::Plane (&planes)[6], const OccluderSet &occluders, const vko::Vector3 &position);
    // A script camera for the pass after the next sync only; a script adds
    // its cameras every frame. Nil is a script error.
    void add_camera(vko::Camera *camera);
    // The two lists the syncs swap; the passes read the current one.
    const std::vector<EffectCamera> &camera_list(int32_t index) const;
    int32_t current_camera_list() const;
    const std::vector<EffectCamera> &script_cameras() const;

    // Nil or a gone timer is a script error. A timer that goes later, or a
    // step that is not finite, keeps the last good step (one ERR line).
    void set_timer(vko::Timer *timer);
    // Nil once the timer is gone.
    vko::Timer *get_timer() const;
    // The step the last sync published.
    float time_step() const;
    // The wind as it was at the last sync, never the live one: the effects
    // thread reads it while the main thread moves on.
    const vko::WindData &wind() const;

    bool has_thread() const;
    ParticleSystem &threaded_system();
    ParticleSystem &synchronous_system();
    // Threaded first: every walk over the systems goes in this order.
    const std::vector<ParticleSystem *> &systems() const;
    Definitions &definitions();

    // The body of "vkoEffects".
    static uint32_t thread_main(void *manager);
    // On the simulating thread: each threaded system's commands, then its
    // simulation.
    void update_threaded_systems();
    // Main thread, the thread idle.
    void apply_threaded_commands();

    static bool thread_allowed(bool multithreaded, size_t cores);

    // How the thread is started: the thread manager's create_thread unless
    // a test hands in its own (0 for a refusal).
    using ThreadCreator = std::function<vko::ThreadManager::ThreadId(
        const char *name, vko::ThreadManager::EntryFunction entry, void *argument, int priority)>;
    static void set_thread_creator(ThreadCreator creator);
    // The Application's render interface, handed in by it: the manager
    // settles it before dropping effect data and renders inside its
    // environment registry. Null: neither.
    static inline RenderInterfaceBase *(*render_interface_reader)() = nullptr;

    struct State;

private:
    void run_pass(ParticleSystem &system);
    // Without the thread: the threaded system's commands, events and pass,
    // once until the frame's end.
    void run_threaded_frame_once();
    // Whether the definition of the name spawns itself through its uses.
    bool uses_itself(vko::idstring name) const;
    // load_node's work; from_database names a failure by the entry's path.
    void load_definition(const vko::Node &node, vko::idstring name, bool reload, bool from_database);

    std::unique_ptr<State> _state;
};

// The rotation whose z axis is the normal and whose x axis is the
// normalised perpendicular the normal's largest components give; the
// normal's length does not matter.
vko::Matrix4 normal_matrix(const vko::Vector3 &normal);
vko::GQuat rotation_from_normal(const vko::Vector3 &normal);

} // namespace effects_tng
