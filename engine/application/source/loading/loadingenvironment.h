#pragma once

// A loading script on its own interpreter and thread while the main
// thread starts a program. It runs only when scripts start it: `start`
// records a request, which begins at once unless starts are deferred, and
// the program start begins a recorded one before it loads.
//
// The loading interpreter sees a restricted script API: the value types,
// the scene objects the screen draws with, the sound world and the
// localizer's lookups. Failures of the loading script's `init` or `update`
// are logged on ERR and end its ticks; they never reach the crash handler.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

class RenderInterfaceBase;

namespace vko {

class ViewPort;
class LoadingEnvironment;
VKO_SCRIPT_CLASS(LoadingEnvironment, "LoadingEnvironment", NoScriptBase);

class LoadingEnvironment : public Singleton<LoadingEnvironment>,
                           public ScriptReferenceBase,
                           public ScriptReference<LoadingEnvironment> {
public:
    static constexpr uint32_t TYPE_ID = 0x2E27888D;
    VKO_SCRIPT_OBJECT(LoadingEnvironment, push_cached_handle)

    explicit LoadingEnvironment(RenderInterfaceBase *render_interface);
    // Stops a running environment first.
    ~LoadingEnvironment() override;

    bool defer_start() const;
    void set_defer_start(bool defer);
    // Replaces the recorded request: the script path, the scene name and
    // the value at the stack index (none when 0) of the calling state.
    void request(const std::string &script, idstring scene, lua_State *L, int argument_index);
    // Starts the recorded request, if any: raises when running or when the
    // named scene is not a loading scene, and passes on a loading script's
    // failure to load (the request then stays).
    void start_pending();
    // Ends a running environment and waits for its thread.
    void stop();
    // Tells the thread to stop and waits at most 500 ms; the interpreter and
    // the running state stay until stop.
    void request_stop();
    bool running() const;
    ViewPort *viewport() const;

    // What the loading interpreter sees, registered in this order.
    static void register_script_api(lua_State *L, LoadingEnvironment *environment);
    // Take the named methods out of the global class table, or keep only
    // them (and the keys every class table has).
    static void remove_methods(lua_State *L, const char *class_name, std::initializer_list<const char *> names);
    static void keep_methods(lua_State *L, const char *class_name, std::initializer_list<const char *> names);

private:
    struct State;
    static uint32_t thread_main(void *argument);
    void run_ticks();
    void update();

    std::unique_ptr<State> _state;
};

} // namespace vko
