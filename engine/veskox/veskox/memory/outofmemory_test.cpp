#include "veskox/memory/outofmemory.h"

#include "veskox/utility/debugstream.h"
#include "veskox/memory/dynamicheap.h"
#include "veskox/utility/error.h"
#include "tests/support/channelcapture.h"
#include "tests/support/heaptesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vko;
using ::testing::HasSubstr;
using vko::testing::ChannelCapture;
using vko::testing::HeapLogEnabled;

constexpr size_t MB = 0x100000;

TEST(HeapFragmentation, IsTheFreeMemoryOutsideTheTop)
{
    struct Case {
        size_t free_bytes, free_blocks, top, heap_size;
        size_t total, blocks, average, free_percent, total_percent;
    };
    for (Case c : {Case{500 * MB, 5, 100 * MB, 1000 * MB, 400 * MB, 4, 100 * MB, 80, 40},
                   Case{100, 1, 100, 1000, 0, 0, 0, 0, 0}, Case{0, 0, 0, 0, 0, 0, 0, 0, 0},
                   Case{~size_t(0) / 2, 3, 0, ~size_t(0) / 2, ~size_t(0) / 2, 2, ~size_t(0) / 4, 100, 100}}) {
        HeapAnalysis a;
        a.free_bytes = c.free_bytes;
        a.free_blocks = c.free_blocks;
        a.top_size = c.top;
        HeapFragmentation f = heap_fragmentation(a, c.heap_size);
        EXPECT_EQ(f.total, c.total);
        EXPECT_EQ(f.blocks, c.blocks);
        EXPECT_EQ(f.average, c.average);
        EXPECT_EQ(f.free_percent, c.free_percent);
        EXPECT_EQ(f.total_percent, c.total_percent);
    }
}

TEST(HeapOutOfMemory, TheReportDescribesTheHeapThatFailed)
{
    HeapLogEnabled log;
    {
        DynamicHeap<0> heap("Reported", 4 * MB, 16, nullptr);
        void *a = heap.allocate(ALLOCATION_MALLOC, nullptr, 100, 1, 0, 0, 0);
        void *b = heap.allocate(ALLOCATION_MALLOC, nullptr, 1000, 1, 0, 0, 0);
        void *c = heap.allocate(ALLOCATION_MALLOC, nullptr, 100, 1, 0, 0, 0);
        heap.deallocate(DEALLOCATION_FREE, b);
        EXPECT_THROW(heap.allocate(ALLOCATION_MALLOC, nullptr, 10 * MB, 1, 0, 0, 0), OOMException);

        ChannelCapture err(ERR);
        heap_out_of_memory_report();
        char address[32];
        std::snprintf(address, sizeof(address), "0x%016zX", reinterpret_cast<size_t>(heap.address()));
        std::string text = err.text();
        for (std::string line :
             {"[Heap] out of memory in heap 'Reported' (" + std::string(address) + ")\n",
              std::string("[Heap] requested bytes  :   10485760 bytes\n"),
              std::string("[Heap] heap size        :    1048576 bytes\n"),
              std::string("[Heap] used total       :        224 bytes in       2 blocks\n"),
              std::string("[Heap] used <       128 :        224 bytes in       2 blocks\n"),
              std::string("[Heap] free smallest    :       1008 bytes\n"),
              std::string("[Heap] free <      1024 :       1008 bytes in       1 blocks\n"),
              std::string("[Heap] frag total       :       1008 bytes in       1 blocks\n"),
              std::string("[Heap] frag average     :       1008 bytes average free block size\n"),
              std::string("[Heap] frag total pct   :          0 percent of total memory in fragments\n")})
            EXPECT_THAT(text, HasSubstr(line));
        heap.deallocate(DEALLOCATION_FREE, a);
        heap.deallocate(DEALLOCATION_FREE, c);
    }
    ChannelCapture err(ERR);
    heap_out_of_memory_report();
    EXPECT_EQ(err.text(), "") << "a heap that is gone is not reported";
}

TEST(HeapOutOfMemory, RaisingCarriesTheTextAndTheSize)
{
    try {
        raise_out_of_memory("Out of main memory", 5);
        FAIL() << "nothing raised";
    } catch (const OOMException &e) {
        EXPECT_STREQ(e.what(), "Out of main memory");
        EXPECT_EQ(e.requested(), 5u);
    }
    try {
        raise_out_of_memory("Out of main memory", size_t(1) << 40);
    } catch (const OOMException &e) {
        EXPECT_EQ(e.requested(), 0xFFFFFFFFu) << "sizes beyond 32 bits are clamped";
    }
}

} // namespace
