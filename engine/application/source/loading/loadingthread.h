#pragma once

// The thread of a loading screen: started by its environment, told to stop
// through one flag word it polls every tick, and signalling through an
// event when its routine has finished. Both environments run one.

#include "veskox/threads/threadmanager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <utility>

namespace vko {

class LoadingThread {
public:
    // Clears the flag, makes the event and starts "vkoLoadingEnvironment"
    // at normal priority. False when the system refused the thread.
    bool start(ThreadManager::EntryFunction entry, void *argument);
    // Whether an event exists: from start to finish.
    bool started() const { return _shutdown_event != nullptr; }
    // Running: started and not yet being finished.
    bool running() const { return _thread != 0; }

    // The thread's side.
    bool stop_requested() const { return (_stop_flag.load(std::memory_order_acquire) & 0xff) != 0; }
    void signal_finished() { _shutdown_event->release(); }

    // Sets the flag and waits at most that long for the event (seconds < 0:
    // no limit); the thread is not reaped.
    void request_stop(double seconds);
    // Marks the thread as no longer running; called first by a stop.
    void detach_running() { _thread_being_finished = std::exchange(_thread, 0); }
    // Sets the flag, waits for the event, reaps the thread and drops the
    // event.
    void finish();

private:
    // One word of its own, written and read atomically by both threads.
    alignas(32) std::atomic<uint32_t> _stop_flag{0};
    std::unique_ptr<std::binary_semaphore> _shutdown_event;
    bool _signalled = false;
    ThreadManager::ThreadId _thread = 0;
    ThreadManager::ThreadId _thread_being_finished = 0;
};

} // namespace vko
