#pragma once

// Steps the main state's collector on a thread of its own while the main
// thread does work that never touches scripts (the flush of queued
// render-state changes). Worth it only with more than one core.

#include "veskox/utility/criticalsection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct lua_State;

namespace vko {

class LuaInterpreter;

class BackgroundGarbageCollector {
public:
    static constexpr const char *THREAD_NAME = "vkoBackgroundGarbageCollector";

    // Enabled by the setting "lua_background_gc", or by the core count
    // when the setting says neither "true" nor "false".
    BackgroundGarbageCollector();
    BackgroundGarbageCollector(const std::string &setting, size_t core_count);
    ~BackgroundGarbageCollector();
    BackgroundGarbageCollector(const BackgroundGarbageCollector &) = delete;
    BackgroundGarbageCollector &operator=(const BackgroundGarbageCollector &) = delete;

    static bool enabled_for(const std::string &setting, size_t core_count);
    bool enabled() const { return _enabled; }

    // Main thread: hands the state to the collector thread and takes it
    // back; stop returns once the thread has finished its step.
    void start(lua_State *L);
    void stop();

    // The collection window: runs work on the calling thread while this
    // collector steps the main interpreter's state, which is meanwhile
    // neither main nor active.
    void collect_during(LuaInterpreter &main, const std::function<void()> &work);

    // Collector steps the thread has run; read by tests.
    uint64_t steps_run() const;
    // The thread manager's id of the collector thread; 0 when disabled.
    uint32_t thread_id() const { return _thread_id; }

private:
    struct Events;

    static uint32_t thread_entry(void *collector);
    void run();

    CriticalSection _lock;
    std::unique_ptr<Events> _events;
    bool _quit = false;
    bool _enabled = false;
    lua_State *_state = nullptr;
    uint64_t _steps = 0;
    uint32_t _thread_id = 0;
};

} // namespace vko
