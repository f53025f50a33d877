/*
 * Grows and frees the segmented storage under concurrent_vector without a lock. An append claims
 * an index by an atomic increment, and the index alone decides the thread's part: whoever gets a
 * segment's first index allocates it, while the others for that segment spin until its pointer
 * appears. Threads that reach segment 4 or beyond first see to it that the heap table has replaced
 * the embedded one. Freeing takes the size back to 0, releases the segments from the last to the
 * first and returns to the embedded table, all on the assumption that no append is running.
 */
#include "veskox/threads/concurrent_containers.h"

#include "veskox/utility/debugstream.h"
#include "platform/clock.h"
#include "platform/thread.h"

#include <exception>

namespace vko::internal {

namespace {

// Waits for another thread's growth step: short processor pauses first,
// then the rest of the time slice between looks.
class AtomicBackoff {
public:
    void pause()
    {
        // The pauses double per call, 1, 2, 4, 8 and 16, so after five calls and 31 pauses each
        // further call yields.
        if (_count <= LOOPS_BEFORE_YIELD) {
            for (int i = 0; i < _count; ++i)
                platform::cpu_pause();
            _count *= 2;
        } else {
            platform::yield_thread();
        }
    }

private:
    static constexpr int LOOPS_BEFORE_YIELD = 16;
    int _count = 1;
};

template <class Ready> void spin_until(Ready ready)
{
    AtomicBackoff backoff;
    while (!ready())
        backoff.pause();
}

// Stands in for the destructor that clear requires: concurrent_vector only admits trivially
// destructible types, so there is nothing to run.
void no_element_destructor(void *, size_t) {}

} // namespace

struct concurrent_vector_growth {
    static void enable_segment(concurrent_vector_base &v, uint32_t k, size_t element_size)
    {
        VKO_ASSERT_AT(CONCURRENT_CONTAINERS_SOURCE, SEGMENT_ENABLED_LINE, !v.my_segment[k].array, "concurrent operation during growth?");
        if (k == 0) {
            // The block count must be set before allocating, as it gives the size: 1 means 2
            // elements, for indices 0 and 1. Threads enabling later segments wait for it to become
            // non-zero.
            uint32_t none = 0;
            v.my_first_block.compare_exchange_strong(none, 1);
            v.my_segment[0].array = v.vector_allocator_ptr(v, size_t(1) << v.my_first_block.load());
            return;
        }
        // The thread that claimed index 2 can get here before the one that claimed index 0 has set
        // the block count.
        spin_until([&] { return v.my_first_block.load() != 0; });
        if (k < v.my_first_block.load()) {
            // Part of the first allocation, which segment 0 heads.
            spin_until([&] { return v.my_segment[0].array.load() != nullptr; });
            char *first = static_cast<char *>(v.my_segment[0].array.load());
            v.my_segment[k].array = first + (size_t(1) << k) * element_size;
        } else {
            v.my_segment[k].array = v.vector_allocator_ptr(v, size_t(1) << k);
        }
    }

    static void extend_segment_table(concurrent_vector_base &v)
    {
        auto *table = new segment_t[concurrent_vector_base::pointers_per_long_table];
        // The threads enabling the first segments write into the embedded
        // table; every one of them has claimed its index already.
        for (uint32_t i = 0; i < concurrent_vector_base::pointers_per_short_table; ++i) {
            // A segment pointer stored in the embedded table after the copy would be missing from
            // the new one, so each entry is awaited before the swap.
            spin_until([&] { return v.my_storage[i].array.load() != nullptr; });
            table[i].array = v.my_storage[i].array.load();
        }
        // Several threads may build a table at once. One exchange succeeds, and the others delete
        // their own copy and go on with the winner's.
        segment_t *expected = v.my_storage;
        if (!v.my_segment.compare_exchange(expected, table))
            delete[] table;
    }

    // Runs the element destructor over every element and empties the vector;
    // returns the number of segments in use.
    static uint32_t clear(concurrent_vector_base &v, concurrent_vector_base::element_destructor_t destroy)
    {
        segment_table_ptr &my_segment = v.my_segment;
        VKO_ASSERT_AT(CONCURRENT_CONTAINERS_SOURCE, CLEAR_TABLE_LINE, my_segment != 0, "");
        const uint32_t j = v.my_early_size.exchange(0);
        if (j == 0)
            return 0;
        const uint32_t k_end = concurrent_vector_base::segment_index_of(j - 1) + 1;
        for (uint32_t k = k_end; k-- > 0;) {
            segment_t &s = my_segment[k];
            VKO_ASSERT_AT(CONCURRENT_CONTAINERS_SOURCE, CLEAR_SEGMENT_LINE, s.array, "");
            // Only the last segment can be partly filled: with 20 elements, k_end is 5, segment 4
            // counts 20 - 16 = 4 and segment 3 its full 8.
            const uint32_t used = k == k_end - 1 ? j - concurrent_vector_base::segment_base(k)
                                                 : concurrent_vector_base::segment_size(k);
            destroy(s.array.load(), used);
        }
        return k_end;
    }

    static void reset_segment_table(concurrent_vector_base &v)
    {
        segment_t *table = v.my_segment.get();
        if (table != v.my_storage) {
            // The embedded entries still hold addresses that were freed through the heap table, so
            // they are cleared before that table is used again.
            for (segment_t &entry : v.my_storage)
                entry.array = nullptr;
            v.my_segment.set(v.my_storage);
            delete[] table;
        }
        for (segment_t &entry : v.my_storage) {
            void *array = entry.array.load();
            VKO_ASSERT_AT(CONCURRENT_CONTAINERS_SOURCE, CLEARED_STORAGE_LINE, !array, "should have been set to NULL by clear");
        }
    }
};

concurrent_vector_base::concurrent_vector_base(allocator_t allocator)
    : vector_allocator_ptr(allocator)
{
    // The table pointer refers into the object itself, so a memberwise copy would point at the
    // storage of its source.
    my_segment.set(my_storage);
}

// Frees no segments: the derived class has to call internal_free in its own destructor, as
// concurrent_vector does.
concurrent_vector_base::~concurrent_vector_base() = default;

void *concurrent_vector_base::internal_push_back(size_t element_size, uint32_t &index)
{
    // Index 5 lands in segment 2, whose base is 4, so its slot is the second one there. The size
    // counts claimed indices and can run ahead of the elements written.
    const uint32_t i = my_early_size.fetch_add(1);
    const uint32_t k = segment_index_of(i);
    if (k >= pointers_per_short_table && my_segment.get() == my_storage)
        concurrent_vector_growth::extend_segment_table(*this);
    segment_t &s = my_segment[k];
    if (!s.array.load()) {
        if (i == segment_base(k))
            concurrent_vector_growth::enable_segment(*this, k, element_size);
        else
            spin_until([&] { return s.array.load() != nullptr; });
    }
    index = i;
    return static_cast<char *>(s.array.load()) + size_t(i - segment_base(k)) * element_size;
}

void *concurrent_vector_base::element_address(uint32_t index, size_t element_size) const
{
    const uint32_t k = segment_index_of(index);
    return static_cast<char *>(my_segment[k].array.load()) + size_t(index - segment_base(k)) * element_size;
}

void concurrent_vector_base::internal_free()
{
    // The checks below fail only on a corrupted vector; a destructor must
    // not throw, so the failure is logged and the rest is left alone.
    try {
        const uint32_t first_block = my_first_block.load();
        segment_t *table = my_segment.get();
        // This resets the size, so the segment count it returns is the only record of what to
        // free. For 20 elements the loop frees segments 4 down to 1, and the first block goes
        // separately.
        const uint32_t k_end = concurrent_vector_growth::clear(*this, &no_element_destructor);
        for (uint32_t k = k_end; k-- > first_block;) {
            if (void *array = table[k].array.exchange(nullptr))
                ::operator delete(array);
        }
        if (void *first = table[0].array.load()) {
            VKO_ASSERT_AT(CONCURRENT_CONTAINERS_SOURCE, FIRST_BLOCK_LINE, first_block > 0, "");
            for (uint32_t k = first_block; k-- > 0;)
                table[k].array = nullptr;
            ::operator delete(first);
        }
        my_first_block = 0;
        concurrent_vector_growth::reset_segment_table(*this);
    } catch (const std::exception &e) {
        ERR << e.what() << std::endl;
    }
}

} // namespace vko::internal
