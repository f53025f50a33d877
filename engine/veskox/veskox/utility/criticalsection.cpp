#include "veskox/utility/criticalsection.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VKO_CPU_PAUSE() _mm_pause()
#else
#define VKO_CPU_PAUSE() ((void)0)
#endif

namespace vko {

void CriticalSection::enter()
{
    for (int i = 0; i < _spin_count; ++i) {
        if (_mutex.try_lock())
            return;
        VKO_CPU_PAUSE();
    }
    _mutex.lock();
}

} // namespace vko
