/*
 * Runs the debug heap inside a 4 MB static heap and compares block bytes, message texts, block
 * counts and dump files with exact expectations. Tests cause damage, mismatched releases,
 * exhaustion or a tag wrap on purpose, then read the captured INF, WRN and ERR text. Failed checks
 * report and let the call go on, so one test can look at both the message and the state it leaves.
 * The heap holds a reserve block from the start, which is why block counts and dump totals include
 * one more block than the test allocated.
 */
#include "veskox/memory/debugheap.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/memory/outofmemory.h"
#include "veskox/memory/staticheap.h"
#include "tests/support/channelcapture.h"
#include "tests/support/heaptesting.h"
#include "tests/support/tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace vko;
using ::testing::HasSubstr;
using vko::testing::ChannelCapture;
using vko::testing::count_of;
using vko::testing::HeapLogEnabled;

constexpr size_t MB = 0x100000;

// True when all n bytes equal value, and also for n = 0, so a caller has to pass a length that
// covers something.
bool all_bytes(const void *p, size_t n, unsigned char value)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [&](unsigned char c) { return c == value; });
}

// Formats an address the way the heap's messages and dumps print it: 16 upper-case digits padded
// with zeros, so 0xAB0 becomes 0x0000000000000AB0.
std::string pointer_text(const void *p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%016zX", reinterpret_cast<size_t>(p));
    return text;
}

class DebugHeap : public ::testing::Test {
protected:
    // Member order matters: the heap is built before the captures open and destroyed after they
    // close, so messages from its setup and teardown stay out of the texts compared below. The log
    // is enabled first and outlives them all.
    HeapLogEnabled log;
    StaticHeap<1> heap{"Debug", 4 * MB, 16, nullptr};
    ChannelCapture inf{INF};
    ChannelCapture wrn{WRN};
    ChannelCapture err{ERR};
};

// The guard is 20 - ((size + header + 4) % 16). For 10 bytes behind a 16-byte header, 30 % 16 = 14
// leaves 6; for 12 bytes, 32 % 16 = 0 leaves the maximum of 20. The cases with alignment 64 show
// the header growing to the alignment, which keeps the user pointer aligned.
TEST_F(DebugHeap, LaysOutHeaderUserBytesAndGuards)
{
    struct Case {
        size_t size;
        size_t alignment;
        size_t header;
        size_t guard;
    };
    for (Case c : {Case{1, 16, 16, 15}, Case{10, 16, 16, 6}, Case{12, 16, 16, 20}, Case{1, 64, 64, 15},
                   Case{100, 64, 64, 12}}) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes aligned " << c.alignment);
        unsigned char *p = static_cast<unsigned char *>(
            heap.allocate(ALLOCATION_MEMALIGN, nullptr, c.size, 1, c.alignment, 0, ALLOCATEFLAG_ALIGNMENT));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<size_t>(p) % c.alignment, 0u);
        EXPECT_EQ(HeapUtils<1>::header_size(c.alignment), c.header);
        EXPECT_EQ(HeapUtils<1>::post_guard_size(c.size, c.header), c.guard);
        EXPECT_EQ((c.header + c.size + c.guard) % 16, 0u);
        unsigned char *block = p - c.header;
        uint32_t word;
        std::memcpy(&word, block, 4);
        EXPECT_EQ(word, HeapUtils<1>::MAGIC);
        // The header stores the alignment as a power of two: 4 for 16 and 6 for 64.
        EXPECT_EQ(block[4], __builtin_ctz(static_cast<unsigned>(c.alignment)));
        EXPECT_EQ(block[5], ALLOCATION_MEMALIGN);
        EXPECT_EQ(block[7], 0) << "no return addresses recorded";
        std::memcpy(&word, block + 8, 4);
        EXPECT_EQ(word, c.size);
        std::memcpy(&word, p - 4, 4);
        EXPECT_EQ(word, c.header);
        // Filler runs from offset 16 to the repeated header size at H - 4, so a 64-byte header has
        // 44 such bytes. A 16-byte header has none, and H - 20 would wrap around there.
        if (c.header > 16) {
            EXPECT_TRUE(all_bytes(block + 16, c.header - 20, 0xB4));
        }
        EXPECT_TRUE(all_bytes(p, c.size, 0x99));
        EXPECT_TRUE(all_bytes(p + c.size, c.guard, 0xAF));
        EXPECT_EQ(heap.allocation_size(p), c.size);
        heap.deallocate(DEALLOCATION_FREE, p);
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(wrn.text(), "");
}

TEST_F(DebugHeap, ReportsAOneByteOverrun)
{
    char *p = static_cast<char *>(heap.allocate(ALLOCATION_MALLOC, nullptr, 10, 1, 0, 0, 0));
    // Index 10 is the first of the six guard bytes behind a 10-byte request, the smallest overrun
    // possible.
    p[10] = 0;
    heap.deallocate(DEALLOCATION_FREE, p);
    // The first line gives the damaged byte, the second the start of the block, which lies 16
    // bytes before the user pointer. The texts are compared whole, including the number in
    // Heap(984), so a change to either has to be made here too.
    EXPECT_EQ(wrn.text(), "[Heap] post-allocation area corrupted at " + pointer_text(p + 10) +
                              ": expected 0xAF, found 0x0\n"
                              "[Heap] allocation " + pointer_text(p - 16) +
                              ", size 10, alignment 16, type 'malloc'\n");
    EXPECT_EQ(err.text(), "Heap(984): vko::HeapUtils<1>::verify_debug_info() - Memory corruption detected\n");
    EXPECT_EQ(heap.live_count(), 1u) << "the free still went through; only the reserve is left";
}

TEST_F(DebugHeap, ReportsDamagedHeaders)
{
    char *p = static_cast<char *>(
        heap.allocate(ALLOCATION_MEMALIGN, nullptr, 10, 1, 64, 0, ALLOCATEFLAG_ALIGNMENT));
    // With a 64-byte header this is block offset 34, inside the filler at offsets 16 to 59.
    p[-30] = 1;  // filler
    EXPECT_FALSE(HeapUtils<1>::verify_debug_info(p));
    EXPECT_THAT(wrn.text(), HasSubstr("[Heap] pre-allocation area corrupted at " + pointer_text(p - 30) +
                                      ": expected 0xB4, found 0x1\n"));
    // The magic is the block's first four bytes, and changing one of them is enough. This message
    // names the user pointer, unlike the overrun report, which names the block start.
    p[-64] = 0;  // magic
    EXPECT_FALSE(HeapUtils<1>::verify_debug_info(p));
    EXPECT_THAT(wrn.text(), HasSubstr("[Heap] allocation " + pointer_text(p) +
                                      " does not have correct magic number, probable memory corruption\n"));
    EXPECT_EQ(count_of(err.text(), "Memory corruption detected"), 2u);
}

TEST_F(DebugHeap, ReportsAKindMismatchAndStillFrees)
{
    void *p = heap.allocate(ALLOCATION_NEW, nullptr, 24, 1, 0, 0, 0);
    size_t before = heap.live_count();
    heap.deallocate(DEALLOCATION_FREE, p);
    EXPECT_EQ(err.text(), "Heap(997): vko::HeapUtils<1>::check_deallocation_type() - "
                          "mismatch: allocated with 'new', freeing with 'free'\n");
    // The count is compared with the one taken just before the release, so it proves that a
    // mismatch is reported without leaking the block.
    EXPECT_EQ(heap.live_count(), before - 1);

    struct Case {
        uint32_t allocation;
        uint32_t deallocation;
        bool matches;
    };
    // Array and single-object forms count as different kinds, while calloc and free belong
    // together. Type 9 has no name of its own and matches no release.
    for (Case c : {Case{ALLOCATION_ALLOCATE, DEALLOCATION_DEALLOCATE, true}, Case{ALLOCATION_CALLOC, DEALLOCATION_FREE, true},
                   Case{ALLOCATION_NEW_ARRAY, DEALLOCATION_DELETE_ARRAY, true},
                   Case{ALLOCATION_NEW_ARRAY, DEALLOCATION_DELETE, false}, Case{9, DEALLOCATION_FREE, false}}) {
        // A capture for each case keeps one case's mismatch out of the next comparison.
        ChannelCapture mismatch(ERR);
        void *q = heap.allocate(c.allocation, nullptr, 8, 1, 0, 0, 0);
        heap.deallocate(c.deallocation, q);
        EXPECT_EQ(mismatch.text().empty(), c.matches) << mismatch.text();
        if (c.allocation == 9) {
            EXPECT_THAT(mismatch.text(), HasSubstr("allocated with 'Unknown', freeing with 'free'"));
        }
    }
}

TEST_F(DebugHeap, ResizingKeepsDataHeaderAndGuards)
{
    unsigned char *p = static_cast<unsigned char *>(heap.allocate(ALLOCATION_MALLOC, nullptr, 40, 1, 0, 0, 0));
    std::memset(p, 7, 40);
    // The sizes grow and shrink in turn. The step to 20 bytes drops the rest of the pattern, so
    // only the first 20 bytes can be expected to hold 7 after the later steps.
    for (size_t size : {size_t(100), size_t(20), size_t(5000), size_t(30)}) {
        p = static_cast<unsigned char *>(heap.allocate(ALLOCATION_REALLOC, p, size, 1, 0, 0, 0));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_bytes(p, std::min<size_t>(size, 20), 7));
        EXPECT_EQ(heap.allocation_size(p), size);
        EXPECT_TRUE(HeapUtils<1>::verify_debug_info(p));
    }
    // The block has 30 bytes at this point, so growing it to 50 must fill exactly the 20 new ones,
    // offsets 30 to 49.
    unsigned char *filled = static_cast<unsigned char *>(heap.allocate(ALLOCATION_REALLOC, p, 50, 1, 0, 0x3C,
                                                                       ALLOCATEFLAG_FILL));
    EXPECT_TRUE(all_bytes(filled + 30, 20, 0x3C));
    heap.deallocate(DEALLOCATION_FREE, filled);
    EXPECT_EQ(heap.check_corruption(0), 2u) << "the reserve and the top";
    EXPECT_EQ(wrn.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST_F(DebugHeap, ResizingWithAnAlignmentIsReportedAndIgnored)
{
    void *p = heap.allocate(ALLOCATION_MALLOC, nullptr, 40, 1, 0, 0, 0);
    // The alignment of 64 is above the heap's default of 16, which fails the assertion. The resize
    // still happens, with the default alignment, and p has to take the returned pointer.
    p = heap.allocate(ALLOCATION_REALLOC, p, 80, 1, 64, 0, ALLOCATEFLAG_ALIGNMENT);
    EXPECT_EQ(err.text(), "Heap(559): vko::Heap<1>::allocate() - assertion failed: (p == NULL) || ((flags & "
                          "ALLOCATEFLAG_ALIGNMENT) == 0) || (alignment <= _default_alignment) - realloc with "
                          "alignment not supported\n");
    EXPECT_EQ(HeapUtils<1>::alignment_of(p), 16u);
    heap.deallocate(DEALLOCATION_FREE, p);
}

TEST_F(DebugHeap, CheckCorruptionLooksAtTaggedBlocksAndAllFreeMemory)
{
    char *old_block = static_cast<char *>(heap.allocate(ALLOCATION_MALLOC, nullptr, 16, 1, 0, 0, 0));
    // The tag starts at 0, so old_block carries 0 and the blocks allocated after this loop carry
    // 3.
    for (int i = 0; i < 3; ++i)
        heap.obtain_state_tag();
    char *new_block = static_cast<char *>(heap.allocate(ALLOCATION_MALLOC, nullptr, 16, 1, 0, 0, 0));
    char *freed = static_cast<char *>(heap.allocate(ALLOCATION_MALLOC, nullptr, 300, 1, 0, 0, 0));
    // Stays allocated between the freed chunk and the top, so that the two are counted separately.
    void *keep = heap.allocate(ALLOCATION_MALLOC, nullptr, 16, 1, 0, 0, 0);
    heap.deallocate(DEALLOCATION_FREE, freed);
    EXPECT_EQ(HeapUtils<1>::state_tag_of(new_block), 3);

    old_block[16] = 0;  // overrun of a block from before tag 3
    size_t chunks = heap.check_corruption(3);
    // Blocks below the minimum tag are counted although their guards are not checked: old_block is
    // among the six, yet its overrun gives no warning.
    EXPECT_EQ(chunks, 6u) << "reserve, two old blocks, the freed chunk, one kept, the top";
    EXPECT_EQ(wrn.text(), "");

    // Free memory carries no tag to filter by, so the minimum of 3 does not hide this write as it
    // hides the overrun.
    freed[200] = 1;  // a write into freed memory is always found
    heap.check_corruption(3);
    EXPECT_THAT(wrn.text(), HasSubstr("[Heap] memory corrupted at " + pointer_text(freed + 200) +
                                      ": expected 0xFE, found 0x1\n"));
    EXPECT_THAT(wrn.text(), ::testing::Not(HasSubstr("post-allocation")));

    heap.check_corruption(0);
    EXPECT_THAT(wrn.text(), HasSubstr("[Heap] post-allocation area corrupted at " + pointer_text(old_block + 16)));
    // Both bytes are put back before the releases, since freeing old_block checks its guard again
    // and would report it.
    freed[200] = static_cast<char>(0xFE);
    old_block[16] = static_cast<char>(0xAF);
    for (void *p : {static_cast<void *>(old_block), static_cast<void *>(new_block), keep})
        heap.deallocate(DEALLOCATION_FREE, p);
}

TEST_F(DebugHeap, StateTagReportsItsWrap)
{
    // The tag is one byte: 255 calls reach 255 without a message, and the next one reports and
    // returns 0. From then on new blocks look older than earlier ones to a minimum-tag filter.
    for (int i = 1; i <= 255; ++i)
        ASSERT_EQ(heap.obtain_state_tag(), i);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(heap.obtain_state_tag(), 0);
    EXPECT_EQ(err.text(), "Heap(798): vko::Heap<1>::obtain_state_tag() - assertion failed: _state_tag < 255 - "
                          "state tag wrapped around, tag-related behavior undefined\n");
}

TEST_F(DebugHeap, TimesItsWork)
{
    void *p = heap.allocate(ALLOCATION_MALLOC, nullptr, 100000, 1, 0, 0, 0);
    heap.deallocate(DEALLOCATION_FREE, p);
    EXPECT_GT(heap.allocate_seconds(), 0.0f);
    // The heap's time includes the time spent in its allocator, so the two may be equal but never
    // the other way round.
    EXPECT_GE(heap.allocate_seconds(), heap.allocator_allocate_seconds());
    EXPECT_GT(heap.deallocate_seconds(), 0.0f);
    EXPECT_GE(heap.deallocate_seconds(), heap.allocator_free_seconds());
}

TEST_F(DebugHeap, RunningOutFreesTheReserveFirstThenRaises)
{
    ASSERT_NE(heap.reserve(), nullptr);
    try {
        heap.allocate(ALLOCATION_MALLOC, nullptr, 8 * MB, 1, 0, 0, 0);
        FAIL() << "8 MB from a 4 MB heap";
    } catch (const OOMException &e) {
        EXPECT_STREQ(e.what(), "Out of memory in heap Debug");
        // For 8 MB the header takes 16 bytes and the guard 20 - (20 % 16) = 16, which makes the 32
        // extra bytes.
        EXPECT_EQ(e.requested(), 8 * MB + 32) << "the request with header and guard";
    }
    EXPECT_EQ(heap.reserve(), nullptr);
    EXPECT_EQ(heap.live_count(), 0u);
}

// A heap that was constructed but never initialized answers with null or 0 and an assertion
// message. The last step shows that initialize() refuses a null address and returns false.
TEST(DebugHeapUninitialised, ReportsEveryOperation)
{
    HeapLogEnabled log;
    ChannelCapture err(ERR);
    Heap<1> heap;
    EXPECT_EQ(heap.allocate(ALLOCATION_MALLOC, nullptr, 8, 1, 0, 0, 0), nullptr);
    heap.deallocate(DEALLOCATION_FREE, nullptr);
    EXPECT_EQ(heap.allocation_size(nullptr), 0u);
    EXPECT_EQ(heap.check_corruption(0), 0u);
    HeapAnalysis analysis;
    heap.analyze(analysis);
    HeapDumpConfig config;
    heap.dump_memory(&config);
    for (const char *line : {"Heap(558): vko::Heap<1>::allocate() - assertion failed: _initialized - heap not initialized\n",
                             "Heap(740): vko::Heap<1>::deallocate() - assertion failed: _initialized - heap not initialized\n",
                             "Heap(786): vko::Heap<1>::allocation_size() - assertion failed",
                             "Heap(872): vko::Heap<1>::check_corruption() - assertion failed",
                             "Heap(889): vko::Heap<1>::analyze() - assertion failed",
                             "Heap(805): vko::Heap<1>::dump_memory() - assertion failed"})
        EXPECT_THAT(err.text(), HasSubstr(line));
    EXPECT_FALSE(heap.initialize("Nowhere", nullptr, MB));
    EXPECT_THAT(err.text(), HasSubstr("Heap(359): vko::Heap<1>::initialize() - assertion failed: address != 0 - "
                                      "address of heap can't be NULL\n"));
}

// Runs a test body in a scratch directory of its own and goes back
// afterwards: the heap writes its dumps to the current directory.
class InDirectory {
public:
    InDirectory() : _previous(std::filesystem::current_path()) { std::filesystem::current_path(_scratch.path()); }
    // The destructor body runs before the members are destroyed, so the process has left the
    // scratch directory by the time _scratch goes.
    ~InDirectory() { std::filesystem::current_path(_previous); }

private:
    vko::testing::TempDir _scratch;
    std::filesystem::path _previous;
};

std::string file_text(const char *name)
{
    std::ifstream in(name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(DebugHeap, DumpsLiveBlocksToTheNextFreeFile)
{
    InDirectory directory;
    std::ofstream("mem_dump_001.txt") << "taken";
    void *before = heap.allocate(ALLOCATION_MALLOC, nullptr, 40, 1, 0, 0, 0);
    heap.obtain_state_tag();
    void *after = heap.allocate(ALLOCATION_NEW, nullptr, 300, 1, 0, 0, 0);

    HeapDumpConfig config;
    // Leaves out the reserve and the first block, both of tag 0, so only the 300-byte block of tag
    // 1 is dumped.
    config.min_state_tag = 1;
    heap.dump_memory(&config);
    EXPECT_EQ(config.block_count, 1u);
    EXPECT_EQ(config.byte_total, 300u);
    EXPECT_EQ(inf.text(), "[Heap] Memory dumped to file 'mem_dump_002.txt'\n");
    EXPECT_EQ(file_text("mem_dump_001.txt"), "taken");
    char expected[256];
    // A heap line comes first, then one line per block: the block start rather than the user
    // pointer, the requested size, the alignment, and the allocation type, 5 for this one.
    std::snprintf(expected, sizeof(expected), "heap_info: 'Debug' %s %zu\n%s 300 16 5\n",
                  pointer_text(heap.address()).c_str(), heap.size(),
                  pointer_text(static_cast<char *>(after) - 16).c_str());
    EXPECT_EQ(file_text("mem_dump_002.txt"), expected);

    // A file of the caller's stays open and receives every block.
    std::FILE *file = std::tmpfile();
    HeapDumpConfig all;
    all.file = file;
    heap.dump_memory(&all);
    EXPECT_EQ(all.block_count, 3u);
    // The reserve is a live block as well: 131072 + 40 + 300 = 131412 bytes in three blocks.
    EXPECT_EQ(all.byte_total, Heap<1>::RESERVE_SIZE + 40 + 300);
    EXPECT_EQ(std::fputs("still open", file) >= 0, true);
    std::fclose(file);
    EXPECT_FALSE(std::filesystem::exists("mem_dump_003.txt"));

    heap.deallocate(DEALLOCATION_FREE, before);
    heap.deallocate(DEALLOCATION_DELETE, after);
}

TEST_F(DebugHeap, OutOfMemoryReportDumpsTheLiveBlocks)
{
    InDirectory directory;
    void *live = heap.allocate(ALLOCATION_MALLOC, nullptr, 1000, 1, 0, 0, 0);
    EXPECT_THROW(heap.allocate(ALLOCATION_MALLOC, nullptr, 16 * MB, 1, 0, 0, 0), OOMException);
    // Called after the exception has been caught, so it relies on what the heap kept about the
    // failed request.
    heap_out_of_memory_report_debug();
    EXPECT_THAT(err.text(), HasSubstr("[Heap] out of memory in heap 'Debug' (" + pointer_text(heap.address()) + ")\n"));
    // 16 MB is 16777216 bytes, plus 32 for header and guard.
    EXPECT_THAT(err.text(), HasSubstr("[Heap] requested bytes  :   16777248 bytes\n"));
    EXPECT_THAT(inf.text(), HasSubstr("[Heap] Memory dumped to file 'mem_dump_001.txt'\n"));
    EXPECT_THAT(file_text("mem_dump_001.txt"), HasSubstr(" 1000 16 1\n"));
    heap.deallocate(DEALLOCATION_FREE, live);
}

} // namespace
