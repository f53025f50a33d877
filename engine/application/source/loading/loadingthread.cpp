/*
 * Starts, signals and reaps the thread, with _signalled recording that the event's single release
 * has been taken, so that a finish after a successful request_stop does not wait for a second one.
 */
#include "loading/loadingthread.h"

#include <chrono>
#include <utility>

namespace vko {

bool LoadingThread::start(ThreadManager::EntryFunction entry, void *argument)
{
    _shutdown_event = std::make_unique<std::binary_semaphore>(0);
    _signalled = false;
    _stop_flag.exchange(0, std::memory_order_acq_rel);
    _thread = ThreadManager::instance()->create_thread("vkoLoadingEnvironment", entry, argument,
                                                      ThreadManager::PRIORITY_NORMAL, 0);
    // No thread would ever release the event, so started() has to be false again.
    if (_thread == 0)
        _shutdown_event.reset();
    return _thread != 0;
}

void LoadingThread::request_stop(double seconds)
{
    if (_shutdown_event == nullptr || _signalled)
        return;
    _stop_flag.exchange(1, std::memory_order_acq_rel);
    if (seconds < 0) {
        _shutdown_event->acquire();
        _signalled = true;
    } else {
        // A timeout leaves _signalled false, and finish then waits again.
        _signalled = _shutdown_event->try_acquire_for(std::chrono::duration<double>(seconds));
    }
}

void LoadingThread::finish()
{
    if (_thread != 0)
        detach_running();
    request_stop(-1);
    if (_thread_being_finished != 0)
        ThreadManager::instance()->wait_for_thread(std::exchange(_thread_being_finished, 0));
    _shutdown_event.reset();
}

} // namespace vko
