#pragma once

// The script duties of the application: the main interpreter and its
// collector, the script memory budget, the program switch that empties the
// script heap while "Global" survives, the per-frame collector step, the
// collection window and the shutdown. Tests drive scripts through it before
// the application shell exists.

#include "veskox/script/backgroundgarbagecollector.h"
#include "veskox/script/interpreter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vko {

class ScriptHost {
public:
    struct Settings {
        // "memory_lua_limit" in MB: 0 no script heap and no limit; n a heap
        // of n MB; -n a heap that grows to at most n MB.
        int32_t memory_lua_limit_mb = 0;
        std::string lua_background_gc;
        size_t core_count = 1;

        // From the settings file and the processor information.
        static Settings from_settings_file();
    };
    // Gives an interpreter the application's globals.
    using PublishGlobals = std::function<void(LuaInterpreter &)>;
    using RunProgram = std::function<void(LuaInterpreter &)>;

    explicit ScriptHost(const Settings &settings, PublishGlobals publish_globals = {});
    // Sets the shutdown flag, then destroys the main interpreter.
    ~ScriptHost();
    ScriptHost(const ScriptHost &) = delete;
    ScriptHost &operator=(const ScriptHost &) = delete;

    LuaInterpreter &main() { return *_main; }
    BackgroundGarbageCollector &background_collector() { return *_collector; }

    // Replaces the main interpreter and runs the program in the new one.
    void start_program(const RunProgram &run_program);
    // The registry reference to "Global" in the main state.
    int global_reference() const { return _global_reference; }

    // Each updating frame.
    LuaInterpreter::GcStepReport update();
    // Around the flush of queued render-state changes.
    void collection_window(const std::function<void()> &flush);

    // The loading environment's interpreter, made on the main thread with
    // the application's globals and, as "arg", a copy without objects of
    // the value on top of the main stack (which is popped).
    std::unique_ptr<LuaInterpreter> create_loading_interpreter();

private:
    void take_global_reference();

    PublishGlobals _publish_globals;
    std::unique_ptr<LuaInterpreter> _main;
    std::unique_ptr<BackgroundGarbageCollector> _collector;
    int _global_reference = -2;
};

} // namespace vko
