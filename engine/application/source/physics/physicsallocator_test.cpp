#include "physics/physicsallocator.h"

#include "veskox/memory/defaultheap.h"
#include "veskox/memory/heap.h"
#include "veskox/memory/heapmanager.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using vko::PhysicsAllocator;

bool aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

// Every form the SDK calls, on one allocator; answers how many allocations
// the default heap saw meanwhile. No test macro runs in between.
size_t default_heap_allocations_during_use(PhysicsAllocator &allocator, std::array<void *, 6> &blocks)
{
    const size_t before = vko::default_heap()->allocation_count();
    blocks[0] = allocator.malloc(24);
    blocks[1] = allocator.malloc(100, NX_MEMORY_TEMP);
    blocks[2] = allocator.mallocDEBUG(7, "file.cpp", 12);
    blocks[3] = allocator.mallocDEBUG(40, "file.cpp", 13, "NxActor", NX_MEMORY_PERSISTENT);
    blocks[4] = allocator.realloc(nullptr, 8);
    std::memcpy(blocks[4], "physics", 8);
    blocks[4] = allocator.realloc(blocks[4], 5000);
    blocks[5] = allocator.realloc(allocator.malloc(16), 0);
    return vko::default_heap()->allocation_count() - before;
}

void check_blocks(PhysicsAllocator &allocator, std::array<void *, 6> &blocks)
{
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_TRUE(aligned(blocks[i]));
    }
    EXPECT_STREQ(static_cast<const char *>(blocks[4]), "physics");
    EXPECT_EQ(blocks[5], nullptr);
    for (size_t i = 0; i < 5; ++i)
        allocator.free(blocks[i]);
    allocator.check();
}

// Exits with 0 when every check held.
void exit_with_the_default_heap_serving()
{
    PhysicsAllocator allocator;
    EXPECT_EQ(allocator.heap(), nullptr);
    std::array<void *, 6> blocks{};
    EXPECT_GE(default_heap_allocations_during_use(allocator, blocks), 5u);
    check_blocks(allocator, blocks);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

using PhysicsAllocatorDeathTest = ::testing::Test;

// Once made, "PhysicsHeap" stays for the process: a process of its own,
// in which no test made it.
TEST_F(PhysicsAllocatorDeathTest, WithoutPhysicsHeapTheDefaultHeapServes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_the_default_heap_serving(), ::testing::ExitedWithCode(0), "");
}

// The heap's own alignment is 8, as a memory setting may make it: blocks
// still come back on 16 bytes, resized ones too.
TEST(PhysicsAllocator, WithPhysicsHeapNothingGoesToTheDefaultHeap)
{
    vko::HeapBase *heap = vko::HeapManager::find_heap("PhysicsHeap");
    if (heap == nullptr)
        heap = vko::HeapManager::create_heap("PhysicsHeap", true, false, 8u << 20, 8, nullptr);
    PhysicsAllocator allocator;
    ASSERT_EQ(allocator.heap(), heap);
    const size_t heap_before = heap->allocation_count();
    std::array<void *, 6> blocks{};
    EXPECT_EQ(default_heap_allocations_during_use(allocator, blocks), 0u);
    EXPECT_GE(heap->allocation_count() - heap_before, 6u);
    const size_t live = heap->live_count();
    check_blocks(allocator, blocks);
    EXPECT_EQ(heap->live_count(), live - 5);
}

TEST(PhysicsAllocator, TheProgramWideInstanceIsMadeOnFirstUse)
{
    PhysicsAllocator *first = PhysicsAllocator::instance();
    EXPECT_EQ(PhysicsAllocator::instance(), first);
    delete first;
    EXPECT_EQ(PhysicsAllocator::existing_instance(), nullptr);
}

} // namespace
