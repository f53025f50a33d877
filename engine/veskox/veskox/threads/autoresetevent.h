#pragma once

// An event that lets one wait through per set and resets itself as it
// does: what a thread waits on to be handed one piece of work. A set while
// nobody waits is kept for the next wait; two sets before it are one.

#include <condition_variable>
#include <mutex>

namespace vko {

class AutoResetEvent {
public:
    void set()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _signalled = true;
        _changed.notify_one();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [this] { return _signalled; });
        _signalled = false;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _signalled = false;
};

} // namespace vko
