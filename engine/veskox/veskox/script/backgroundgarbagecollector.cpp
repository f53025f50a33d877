/*
 * Steps a Lua state's garbage collector on a second thread while the calling thread does other
 * work. start publishes the state and raises work; the thread then steps until it sees the state
 * withdrawn, and answers with done, which stop waits for. _lock guards the state pointer, the quit
 * flag and the step count, but is not held during a step. Each stop needs an earlier start,
 * because done is raised only in answer to one. collect_during pairs the two calls and takes the
 * interpreter out of use in between; when disabled, it simply runs the work.
 */
#include "veskox/script/backgroundgarbagecollector.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/threads/manualresetevent.h"
#include "veskox/threads/threadmanager.h"

#include "lua.h"

#include <mutex>

namespace vko {

struct BackgroundGarbageCollector::Events {
    ManualResetEvent work;
    ManualResetEvent done;
};

BackgroundGarbageCollector::BackgroundGarbageCollector()
    : BackgroundGarbageCollector(ConfigFile::get_string("lua_background_gc"),
                                 ProcessorInfo::instance().cores.size())
{
}

BackgroundGarbageCollector::BackgroundGarbageCollector(const std::string &setting, size_t core_count)
    : _events(std::make_unique<Events>()), _enabled(enabled_for(setting, core_count))
{
    // The thread gets this and may run at once, so the events and all other members it reads must
    // be set up before this point.
    if (_enabled) {
        constexpr ThreadManager::ThreadId INVALID_THREAD_ID = 0;
        ThreadManager *manager = ThreadManager::instance();
        VKO_ASSERT(manager != nullptr, "no thread manager");
        const ThreadManager::ThreadId h = manager->create_thread(THREAD_NAME, &BackgroundGarbageCollector::thread_entry,
                                                                 this, ThreadManager::PRIORITY_NORMAL, 0);
        VKO_ASSERT(h != INVALID_THREAD_ID, "Could not create thread");
        _thread_id = h;
    }
    INF << "[Lua] Lua background GC is " << (_enabled ? "enabled" : "disabled") << std::endl;
}

BackgroundGarbageCollector::~BackgroundGarbageCollector()
{
    if (!_enabled)
        return;
    {
        ScopedCriticalSection lock(_lock);
        // Set before the wake-up below, so the thread finds the flag when it comes out of its
        // wait.
        _quit = true;
    }
    // The thread looks at the flag after every wake-up: one is enough.
    _events->work.set();
    // Owners end their collector before the thread manager goes.
    if (ThreadManager *manager = ThreadManager::instance())
        manager->wait_for_thread(_thread_id);
}

bool BackgroundGarbageCollector::enabled_for(const std::string &setting, size_t core_count)
{
    if (setting == "true")
        return true;
    if (setting == "false")
        return false;
    // Any other text leaves the choice to the cores: "yes" gives enabled with 4 cores and disabled
    // with 1.
    return core_count > 1;
}

uint32_t BackgroundGarbageCollector::thread_entry(void *collector)
{
    static_cast<BackgroundGarbageCollector *>(collector)->run();
    return 0;
}

void BackgroundGarbageCollector::run()
{
    for (;;) {
        _events->work.wait();
        // Lowered before the state is read. The next start can come only after done, so its signal
        // can't be wiped out here.
        _events->work.reset();
        {
            ScopedCriticalSection lock(_lock);
            // Leaves the outer loop and ends the thread. The flag is looked at only after a
            // wake-up, not between steps, so a window must be closed before the collector is
            // destroyed.
            if (_quit)
                break;
        }
        for (;;) {
            lua_State *L = nullptr;
            {
                ScopedCriticalSection lock(_lock);
                L = _state;
            }
            // Null means that the state was taken back, or dropped after an error. Either way the
            // thread no longer uses it, so stop may return.
            if (L == nullptr) {
                _events->done.set();
                break;
            }
            // One protected call for the whole run of steps on this state;
            // the main thread takes it back between two steps.
            try {
                script::protected_call(L, [&](lua_State *state) {
                    for (;;) {
                        {
                            ScopedCriticalSection lock(_lock);
                            // Checked before every step. The lock is released before lua_gc, so
                            // stop can withdraw the state during a step and then waits for that
                            // step at most.
                            if (_state != state)
                                return;
                            ++_steps;
                        }
                        lua_gc(state, LUA_GCSTEP, 0);
                    }
                });
            } catch (const std::exception &e) {
                // A finalizer failed; the main thread's next step meets
                // the script again, this thread keeps collecting.
                ERR << "[Lua] Background garbage collection: " << e.what() << std::endl;
                ScopedCriticalSection lock(_lock);
                // Dropping the state ends collection for this window only: the loop then finds
                // null and raises done, and the next start hands over a state again.
                if (_state == L)
                    _state = nullptr;
            }
        }
    }
}

void BackgroundGarbageCollector::start(lua_State *L)
{
    if (!_enabled)
        return;
    ScopedCriticalSection lock(_lock);
    _state = L;
    // Clears the signal left by the previous window; otherwise the next stop would return while
    // the thread was still stepping.
    _events->done.reset();
    _events->work.set();
}

void BackgroundGarbageCollector::stop()
{
    if (!_enabled)
        return;
    {
        ScopedCriticalSection lock(_lock);
        _state = nullptr;
    }
    // Waits without the lock, because the thread needs it to see that the state is gone.
    _events->done.wait();
}

void BackgroundGarbageCollector::collect_during(LuaInterpreter &main, const std::function<void()> &work)
{
    LuaInterpreter::set_main(nullptr);
    main.set_active(false);
    LuaInterpreter::set_in_garbage_thread(true);
    start(main.state());
    // The state comes back before anything may touch it again: stop first,
    // then the flag that lets other code release references at once.
    struct Window {
        BackgroundGarbageCollector &collector;
        LuaInterpreter &main;
        // Runs on a normal return and when work throws, so the state comes back either way. Main
        // is put back only if nothing else became current in the meantime.
        ~Window()
        {
            collector.stop();
            LuaInterpreter::set_in_garbage_thread(false);
            if (LuaInterpreter::current() == nullptr)
                LuaInterpreter::set_main(&main);
            main.set_active(true);
        }
    } window{*this, main};
    work();
}

uint64_t BackgroundGarbageCollector::steps_run() const
{
    // The thread raises the count under the same lock. The cast is there because locking changes
    // the section even in a const method.
    ScopedCriticalSection lock(const_cast<CriticalSection &>(_lock));
    return _steps;
}

} // namespace vko
