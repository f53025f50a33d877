#pragma once

// An event that stays set until it is reset: what worker threads wait on
// to be told to work or to stop.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vko {

class ManualResetEvent {
public:
    void set()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _signalled = true;
        _changed.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _signalled = false;
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [this] { return _signalled; });
    }
    // True when the event is set within the time.
    bool wait_for(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [this] { return _signalled; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _signalled = false;
};

} // namespace vko
