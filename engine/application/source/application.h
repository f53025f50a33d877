#pragma once

// The Application: the singleton that owns the script host and every engine
// service of the running server. Construction prints the version line and
// prepares the script side; init creates the services in one fixed order
// (later ones take earlier ones as arguments or find them as singletons),
// with the null render device of 1280 x 720 at 60 Hz and low-quality render
// settings of a server that draws nothing; run starts the boot program and
// runs frames until a script, the console or a signal asks to quit. The
// destructor releases the services in one fixed order.

#include "framepacer.h"
#include "scene/scenetable.h"

#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class NilRenderInterface;
class ProgressIndicator;

namespace ps3_name_collision {
class SceneManager;
}

namespace vko {

class Application;
VKO_SCRIPT_CLASS(Application, "Application", NoScriptBase);

class LuaInterpreter;
class Material;
class VariantMap;
class XMLNode;

class Application : public Singleton<Application>, public ScriptReferenceBase, public ScriptReference<Application> {
public:
    static constexpr uint32_t TYPE_ID = 0xE498749F;
    VKO_SCRIPT_OBJECT(Application, push_cached_handle)

    // The crash text's thread information: the script stack of the crashing
    // thread's interpreter (main or loading thread), in two columns.
    static void write_script_stack(uint32_t thread_id, std::ostream &stream);
    // The channel's texture goes back to the texture cache and the named
    // one ("normal", "cubemap" or "volumemap") is taken counting one user.
    // An unknown channel raises; the material is then left alone.
    static void set_material_texture(Material *material, idstring channel, idstring texture, idstring type);

    // The scene table's entries, as the Application's callers name them.
    using Scene = SceneTable::Scene;
    using Scenes = SceneTable::Scenes;

    // Needs the Context and the application environment.
    Application();
    ~Application() override;

    // The teardown's deletion of the services made on first use (the script
    // services, the file streamer, the timer manager, the sound settings,
    // the profiler, the application environment and the settings file), in
    // one fixed order. The watch, when set, hears each name after its turn.
    static void delete_first_use_singletons();
    static inline void (*teardown_watch)(const char *name) = nullptr;

    // Creates every service; a failure raises and leaves the services made
    // so far in place.
    bool init(ProgressIndicator &progress);
    // Builds the scene table from the scene configuration file.
    void setup_scenes(const std::string &path);
    // Starts the boot program and runs frames until quit is set, then
    // calls the program's "destroy".
    void run();
    // Starts a script program: a new interpreter with the application's
    // globals and the surviving "Global" runs its script, then its "init".
    // Every flag it sets is restored when it fails.
    void exec_program(const std::string &program, const std::string &context);
    // One frame: pending programs, clocks, pacer, the scripts' update and
    // render calls around the services. Answers false.
    bool frame();
    // Ends the run after the current frame.
    void quit();
    // The debug switch of the name, added as false on first request. Callers
    // keep the reference; the frame gives it the truth of the script global
    // of the same name.
    bool &debug_flag(idstring name);
    void publish_globals(LuaInterpreter &interpreter);

    // Script side of the program switch and the pacer.
    void exec(const std::string &program, const std::string &context);
    const std::string &running_program() const;
    const std::string &program_path() const;
    uint32_t frame_count() const;
    bool paused() const;
    void set_pause_requested(bool pause);
    bool pause_requested() const;
    FramePacer &frame_pacer();

    bool initialised() const;
    float fixed_step() const;
    int32_t screen_width() const;
    int32_t screen_height() const;
    VariantMap &render_settings();
    const Scenes &scenes() const;
    Scenes &scenes();
    LuaInterpreter &interpreter();
    NilRenderInterface *render_interface() const;
    // Where the last rendered camera stood, cm; the server's null render
    // interface renders none and answers (0, 0, 0).
    Vector3 last_camera_position() const;
    uint64_t memory_in_use_at_start() const;

    // The version-control front's revision of the path, and its log of the
    // path between two revisions.
    std::string revision(const std::string &path);
    std::string log(const std::string &path, const std::string &from, const std::string &to);

    // Values the scripts keep across program switches.
    VariantMap &data();
    bool in_focus() const;
    const std::string &pending_program() const;
    const std::string &pending_level() const;
    // Frames per second from the pacer's smoothed step.
    float fps() const;
    float warning_until() const;
    // Keeps the warning up for the seconds from now on the wall_running
    // clock; an earlier, later end stays.
    void warn(const std::string &text, float seconds);
    // Children started without waiting are reaped once a frame.
    void reap_children();
    // Changes the layer setup of a scene table entry; an unknown scene is
    // reported and changes nothing.
    void set_scene_layer_setup(idstring scene, idstring layer_setup);

    struct State;

private:
    std::unique_ptr<State> _state;
};

// Process-wide state the scripts reach through the Application.
// The debug-scope stack: only the scripts push and pop it.
std::vector<std::string> &debug_scopes();

// The colours of the debug drawing, 0xAARRGGBB with alpha 255: each part
// clamped to [0, 1] then scaled, or scaled with only its low 8 bits kept.
uint32_t clamped_color(float r, float g, float b);
uint32_t wrapped_color(float r, float g, float b);

} // namespace vko
