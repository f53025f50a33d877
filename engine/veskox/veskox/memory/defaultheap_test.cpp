// How much address space the default heap reserves: physical memory, or
// under an address-space limit what the limit leaves room for.

#include "veskox/memory/defaultheap.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MB = 0x100000;
constexpr uint64_t GB = 1024 * MB;

TEST(DefaultHeapReservation, PhysicalMemoryOrHalfOfWhatTheLimitLeaves)
{
    struct Case {
        const char *name;
        uint64_t physical, limit, mapped;
        uint64_t reserved;
    } cases[] = {
        {"no limit: physical memory in whole MB", 40 * GB + 123, 0, 50 * MB, 40 * GB},
        {"no limit, no figure from the system: 4 GB", 0, 0, 50 * MB, 4 * GB},
        {"a limit above twice the room it needs changes nothing", 8 * GB, 64 * GB, 50 * MB, 8 * GB},
        // ulimit -v 4000000 (KiB) with 40 MB mapped: half of the 3866 MB left.
        {"ulimit -v 4000000", 40 * GB, 4000000 * 1024ull, 40 * MB, 1933 * MB},
        {"the unknown size under a limit", 0, 4 * GB, 0, 2 * GB},
        {"little room: 256 MB all the same", 40 * GB, 300 * MB, 40 * MB, 256 * MB},
        {"more mapped than the limit: 256 MB", 40 * GB, 100 * MB, 200 * MB, 256 * MB},
        {"less physical memory than the floor stays as it is", 128 * MB, 300 * MB, 40 * MB, 128 * MB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vko::default_heap_reservation(c.physical, c.limit, c.mapped), c.reserved);
    }
}

} // namespace
