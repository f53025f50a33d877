#include "veskox/utility/criticalsection.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VKO_CPU_PAUSE() _mm_pause()
#else
#define VKO_CPU_PAUSE() ((void)0)
#endif

namespace vko {

bool CriticalSection::try_enter()
{
    lock_annotation::before_enter(this, lock_annotation::TRY);
    const uintptr_t self = thread_token();
    bool entered = true;
    if (_owner.load(std::memory_order_relaxed) == self) {
        ++_recursion;
    } else {
        uint32_t expected = FREE;
        entered = _state.compare_exchange_strong(expected, LOCKED, std::memory_order_acquire,
                                                 std::memory_order_relaxed);
        if (entered) {
            _owner.store(self, std::memory_order_relaxed);
            _recursion = 1;
        }
    }
    lock_annotation::after_enter(this, entered ? lock_annotation::TRY : lock_annotation::TRY_FAILED);
    return entered;
}

void CriticalSection::enter_contended()
{
    // Spin on a plain read first so waiting threads do not keep stealing the
    // cache line from the owner.
    for (int i = 0; i < _spin_count; ++i) {
        VKO_CPU_PAUSE();
        uint32_t state = _state.load(std::memory_order_relaxed);
        if (state == FREE) {
            uint32_t expected = FREE;
            if (_state.compare_exchange_weak(expected, LOCKED, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        } else if (state == CONTENDED) {
            break;  // others already sleep: join them rather than spin
        }
    }
    // Mark the lock contended so the owner wakes a sleeper when it leaves.
    while (_state.exchange(CONTENDED, std::memory_order_acquire) != FREE)
        _state.wait(CONTENDED, std::memory_order_relaxed);
}

} // namespace vko
