/*
 * Checks the out-of-memory path from the arithmetic up to real heaps. Fragmentation is computed
 * from hand-filled analyses, while the report is captured from a small heap driven to failure and
 * requested again after that heap is gone. A death test runs a failure against a concurrent
 * callback registration in a child process, where a deadlock shows as death by signal. The last
 * test calls raise_out_of_memory directly.
 */
#include "veskox/memory/outofmemory.h"

#include "veskox/crash/crashhandler.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/memory/dynamicheap.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "tests/support/channelcapture.h"
#include "tests/support/heaptesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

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
    // The first row is the ordinary case. In the second the top is the only free block, so nothing
    // is fragmented; in the third all is zero and no division may happen. The last uses sizes near
    // 2^63, where multiplying by 100 in 64 bits would overflow.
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
        // Freeing the middle block leaves a hole that cannot merge with the top, because c still
        // lies between them. The report then shows two used blocks of 112 bytes, 224 in all, and
        // one fragment of 1008 bytes, which is 0 percent of the 1048576 byte heap after rounding
        // down.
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
        // Both blocks go back before the scope ends and the heap is destroyed.
        heap.deallocate(DEALLOCATION_FREE, a);
        heap.deallocate(DEALLOCATION_FREE, c);
    }
    // The failure was recorded while the heap lived, so empty output here shows that its
    // destruction cleared the record.
    ChannelCapture err(ERR);
    heap_out_of_memory_report();
    EXPECT_EQ(err.text(), "") << "a heap that is gone is not reported";
}

// Distinct log callbacks, enough to make the crash handler's list grow.
std::atomic<int> last_crash_text_reader{0};
// Each N gives a function of its own. Storing N keeps the bodies different, so a linker that folds
// identical functions cannot give two of them one address.
template <size_t N> void read_crash_text(const char *) { last_crash_text_reader = int(N); }
template <size_t... N> constexpr std::array<CrashHandler::LogCallback, sizeof...(N)> crash_text_readers(std::index_sequence<N...>)
{
    return {&read_crash_text<N>...};
}

// The first out-of-memory of a process (run in a fresh one) while another
// thread registers crash callbacks: the registration allocates under the
// crash lock and waits for the default heap, whose lock the failing thread
// holds. The failure must not wait for the crash lock in turn.
void out_of_memory_while_a_registration_waits_for_the_heap()
{
    alarm(20);  // a deadlock ends the child by its signal
    HeapBase *heap = default_heap();
    std::atomic<bool> heap_held{false};
    std::thread registrar([&] {
        // Registration starts only once the main thread owns the heap's lock; otherwise it could
        // finish before there is anything to wait for.
        while (!heap_held.load())
            std::this_thread::yield();
        for (CrashHandler::LogCallback reader : crash_text_readers(std::make_index_sequence<64>()))
            CrashHandler::add_log_callback(reader);
    });
    // The allocation below runs with this lock already held by the same thread, so the lock has to
    // be one that its owner can enter again.
    heap->lock()->enter();
    heap_held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the registrar now waits inside the crash lock
    bool raised = false;
    try {
        // The size is 2^63 bytes, which no heap can supply, so the failure does not depend on how
        // much memory is free.
        heap->allocate(ALLOCATION_MALLOC, nullptr, ~size_t(0) / 2 + 1, 1, 0, 0, 0);
    } catch (const OOMException &) {
        raised = true;
    }
    // The lock must be left before the join, since the registrar may need the heap to finish.
    heap->lock()->leave();
    registrar.join();
    // Ends the child at once, without static destructors. Code 0 is returned only if OOMException
    // arrived, and that is the code the death test expects.
    std::_Exit(raised ? 0 : 1);
}

TEST(HeapOutOfMemory, TheFirstFailureDoesNotWaitForTheCrashLock)
{
    // The threadsafe style starts the test binary anew for the child, so no earlier test has
    // already recorded a failure or set up the function statics there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(out_of_memory_while_a_registration_waits_for_the_heap(), ::testing::ExitedWithCode(0), "");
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
        // 2^40 has only zeros in its low 32 bits, so a truncated size would show up as 0 here.
        raise_out_of_memory("Out of main memory", size_t(1) << 40);
    } catch (const OOMException &e) {
        EXPECT_EQ(e.requested(), 0xFFFFFFFFu) << "sizes beyond 32 bits are clamped";
    }
}

} // namespace
