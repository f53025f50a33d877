#pragma once

// The engine's lock: recursive for its owner, spinning briefly before it
// sleeps, like every lock the engine was tuned with. Uncontended it costs one
// compare-exchange to enter and one exchange to leave; waiters sleep on the
// lock word instead of hammering it.

#include <atomic>
#include <cstdint>

#if defined(VKO_TSAN) && VKO_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace vko {

// The ThreadSanitizer build is told what the lock means, so that it checks
// lock order, a second thread inside the lock and a leave without an enter;
// elsewhere these compile to nothing.
namespace lock_annotation {
#if defined(VKO_TSAN) && VKO_TSAN
constexpr unsigned TRY = __tsan_mutex_try_lock;
constexpr unsigned TRY_FAILED = __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
inline void created(void *lock) { __tsan_mutex_create(lock, __tsan_mutex_write_reentrant); }
inline void destroyed(void *lock) { __tsan_mutex_destroy(lock, 0); }
inline void before_enter(void *lock, unsigned flags) { __tsan_mutex_pre_lock(lock, flags); }
inline void after_enter(void *lock, unsigned flags) { __tsan_mutex_post_lock(lock, flags, 0); }
inline void before_leave(void *lock) { __tsan_mutex_pre_unlock(lock, 0); }
inline void after_leave(void *lock) { __tsan_mutex_post_unlock(lock, 0); }
#else
constexpr unsigned TRY = 0;
constexpr unsigned TRY_FAILED = 0;
inline void created(void *) {}
inline void destroyed(void *) {}
inline void before_enter(void *, unsigned) {}
inline void after_enter(void *, unsigned) {}
inline void before_leave(void *) {}
inline void after_leave(void *) {}
#endif
} // namespace lock_annotation

class CriticalSection {
public:
    static constexpr int DEFAULT_SPIN_COUNT = 4000;

    explicit CriticalSection(int spin_count = DEFAULT_SPIN_COUNT) : _spin_count(spin_count)
    {
        lock_annotation::created(this);
    }
    ~CriticalSection() { lock_annotation::destroyed(this); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void enter()
    {
        lock_annotation::before_enter(this, 0);
        const uintptr_t self = thread_token();
        if (_owner.load(std::memory_order_relaxed) == self) {
            ++_recursion;
        } else {
            uint32_t expected = FREE;
            if (!_state.compare_exchange_strong(expected, LOCKED, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                enter_contended();
            _owner.store(self, std::memory_order_relaxed);
            _recursion = 1;
        }
        lock_annotation::after_enter(this, 0);
    }

    bool try_enter();

    void leave()
    {
        lock_annotation::before_leave(this);
        if (--_recursion == 0) {
            _owner.store(0, std::memory_order_relaxed);
            if (_state.exchange(FREE, std::memory_order_release) == CONTENDED)
                _state.notify_one();
        }
        lock_annotation::after_leave(this);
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
