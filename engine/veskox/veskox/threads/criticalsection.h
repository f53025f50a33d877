#pragma once

// The engine's lock: recursive for its owner, spinning briefly before it
// sleeps, like every lock the engine was tuned with. Uncontended it costs one
// compare-exchange to enter and one exchange to leave; waiters sleep on the
// lock word instead of hammering it.

#include <atomic>
#include <cstdint>

namespace vko {

class CriticalSection {
public:
    static constexpr int DEFAULT_SPIN_COUNT = 4000;

    explicit CriticalSection(int spin_count = DEFAULT_SPIN_COUNT) : _spin_count(spin_count) {}
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void enter()
    {
        const uintptr_t self = thread_token();
        if (_owner.load(std::memory_order_relaxed) == self) {
            ++_recursion;
            return;
        }
        uint32_t expected = FREE;
        if (!_state.compare_exchange_strong(expected, LOCKED, std::memory_order_acquire, std::memory_order_relaxed))
            enter_contended();
        _owner.store(self, std::memory_order_relaxed);
        _recursion = 1;
    }

    bool try_enter();

    void leave()
    {
        if (--_recursion > 0)
            return;
        _owner.store(0, std::memory_order_relaxed);
        if (_state.exchange(FREE, std::memory_order_release) == CONTENDED)
            _state.notify_one();
    }

    // Lockable, so std::lock_guard and std::unique_lock work too.
    void lock() { enter(); }
    bool try_lock() { return try_enter(); }
    void unlock() { leave(); }

private:
    enum : uint32_t { FREE = 0, LOCKED = 1, CONTENDED = 2 };

    // A per-thread address: cheaper than asking for the thread id.
    static uintptr_t thread_token()
    {
        static thread_local char token;
        return reinterpret_cast<uintptr_t>(&token);
    }

    void enter_contended();

    std::atomic<uint32_t> _state{FREE};
    std::atomic<uintptr_t> _owner{0};
    int _recursion = 0;  // only touched by the owner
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
