#pragma once

// The engine's lock: recursive for its owner, spinning briefly before it
// sleeps, like every lock the engine was tuned with.

#include <mutex>

namespace vko {

class CriticalSection {
public:
    static constexpr int DEFAULT_SPIN_COUNT = 4000;

    explicit CriticalSection(int spin_count = DEFAULT_SPIN_COUNT) : _spin_count(spin_count) {}
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void enter();
    bool try_enter() { return _mutex.try_lock(); }
    void leave() { _mutex.unlock(); }

    // Lockable, so std::lock_guard and std::unique_lock work too.
    void lock() { enter(); }
    bool try_lock() { return try_enter(); }
    void unlock() { leave(); }

private:
    std::recursive_mutex _mutex;
    int _spin_count;
};

class ScopedCriticalSection {
public:
    explicit ScopedCriticalSection(CriticalSection &cs) : _cs(cs) { _cs.enter(); }
    ~ScopedCriticalSection() { _cs.leave(); }
    ScopedCriticalSection(const ScopedCriticalSection &) = delete;
    ScopedCriticalSection &operator=(const ScopedCriticalSection &) = delete;

private:
    CriticalSection &_cs;
};

} // namespace vko
