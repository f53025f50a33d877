/*
 * Runs a heap inside one stretch of reserved address space. The constructor reserves the stretch,
 * commits its first block and hands that to the base heap, which then asks morecore to move the
 * end of its memory up or down. Committed memory follows that end in whole blocks, and the base's
 * size is kept equal to it. A pass-through heap reserves nothing, and pass_through_admits applies
 * the same limits to a counted footprint. Both paths note a refusal through refuse_for_limit while
 * the heap's lock is held, and the base calls report_limit_exceeded after giving the lock back.
 */
#include "veskox/memory/dynamicheap.h"

#include "veskox/utility/error.h"
#include "veskox/memory/heaplog.h"
#include "veskox/memory/memorylimits.h"
#include "platform/virtualmemory.h"

#include <string>

namespace vko {

namespace {

// The source, lines and condition texts the construction checks report:
// error reports and logs have always shown these, the page-size checks with
// the name of the system field they once read.
const char *const SOURCE = "engine/veskox/veskox/utility/dynamicheap";
constexpr int NAME_LINE = 49;
constexpr int SIZE_LINE = 50;
constexpr int ALIGNMENT_LINE = 51;
constexpr int PAGE_SIZE_LINE = 65;
constexpr int PAGE_MULTIPLE_LINE = 66;
constexpr int RESERVE_LINE = 85;
constexpr char PAGE_SIZE_CHECK[] = "system_info.dwPageSize <= BLOCK_SIZE";
constexpr char PAGE_MULTIPLE_CHECK[] = "(BLOCK_SIZE % system_info.dwPageSize) == 0";

// The first refusal of the process, whichever heap it concerns, is logged.
std::atomic<bool> limit_refusal_reported{false};

size_t round_up(size_t value, size_t unit)
{
    return (value + unit - 1) / unit * unit;
}

} // namespace

template <int N>
DynamicHeap<N>::DynamicHeap(const char *heap_name, size_t heap_size_max, size_t default_alignment,
                            CriticalSection *lock, HeapBacking backing)
    : Heap<N>(backing), _heap_size_max(heap_size_max)
{
    if (heap_name == nullptr)
        raise_assertion(SOURCE, NAME_LINE, "heap_name != NULL", "invalid name");
    if (heap_size_max == 0)
        raise_assertion(SOURCE, SIZE_LINE, "heap_size_max > 0", "invalid size");
    if (default_alignment == 0)
        raise_assertion(SOURCE, ALIGNMENT_LINE, "default_alignment > 0", "invalid alignment");
    size_t page = platform::page_size();
    if (page > BLOCK_SIZE)
        raise_assertion(SOURCE, PAGE_SIZE_LINE, PAGE_SIZE_CHECK, "unexpected page size");
    if (BLOCK_SIZE % page != 0)
        raise_assertion(SOURCE, PAGE_MULTIPLE_LINE, PAGE_MULTIPLE_CHECK, "unexpected page size");

    // The limit itself stays unrounded. With heap_size_max at 2.5 MB, 3 MB are reserved, but once
    // the limits are read a need of 3 MB exceeds 2.5 MB, so growth ends at 2 MB.
    _reserved = round_up(heap_size_max, BLOCK_SIZE);
    if (!this->_pass_through) {
        _base = static_cast<char *>(platform::reserve_address_space(_reserved));
        if (!_base)
            raise_assertion(SOURCE, RESERVE_LINE, "sys_addr != NULL",
                            "failed to allocate virtual memory space for size: " + std::to_string(heap_size_max));
        _break = _base;
        // The first block must be committed before initialize builds the heap in it. It also puts
        // _break at the end of that block, where the next growth begins.
        morecore(static_cast<ptrdiff_t>(BLOCK_SIZE));
    }
    // Lock and alignment are set before initialize, which reads both.
    this->_lock = lock;
    this->_default_alignment = default_alignment;
    this->initialize(heap_name, _base, BLOCK_SIZE);
}

template <int N> DynamicHeap<N>::~DynamicHeap()
{
    // The heap is shut down while its region is still committed, because closing it can free a
    // reserve block that lies inside.
    this->shutdown();
    if (!_base)
        return;
    if (_committed_blocks > 0 && !platform::decommit_memory(_base, _committed_blocks * BLOCK_SIZE))
        heap_debugger_output("[DynamicHeap] failed to free virtual memory\n");
    _committed_blocks = 0;
    // Destructors do not raise: a failed release is reported instead.
    if (!platform::release_address_space(_base, _reserved))
        heap_channel_printf(HeapChannel::ERR, "%s\n",
                            assertion_message(SOURCE, 113, "ret == TRUE", "failed to free virtual address").c_str());
}

// Works like sbrk: an increment of 0 asks for the current end, and a successful move returns the
// old end, which for growth is the start of the new memory.
template <int N> void *DynamicHeap<N>::morecore(ptrdiff_t increment)
{
    if (increment == 0)
        return _break;
    size_t used = static_cast<size_t>(_break - _base);
    if (increment < 0 && static_cast<size_t>(-increment) > used)
        return mspace_morecore_failure();
    // Comparing with what is left of the reservation keeps a huge increment from overflowing the
    // pointer sum below.
    if (increment > 0 && static_cast<size_t>(increment) > _reserved - used) {
        if (MemoryLimits::limits_read.load(std::memory_order_acquire))
            refuse_for_limit();
        return mspace_morecore_failure();
    }
    char *new_break = _break + increment;
    // With the end at 1 MB, growing by 64 KB gives a need of 2 MB, so one more block is committed;
    // the next 64 KB need no system call.
    size_t need = round_up(static_cast<size_t>(new_break - _base), BLOCK_SIZE);
    if (need > _heap_size_max && MemoryLimits::limits_read.load(std::memory_order_acquire)) {
        refuse_for_limit();
        return mspace_morecore_failure();
    }
    size_t blocks = need / BLOCK_SIZE;
    if (blocks > _committed_blocks) {
        if (!platform::commit_memory(_base + _committed_blocks * BLOCK_SIZE, (blocks - _committed_blocks) * BLOCK_SIZE)) {
            heap_debugger_output("[DynamicHeap] failed to allocate virtual memory\n");
            return mspace_morecore_failure();
        }
    } else if (blocks < _committed_blocks) {
        if (!platform::decommit_memory(_base + blocks * BLOCK_SIZE, (_committed_blocks - blocks) * BLOCK_SIZE)) {
            heap_debugger_output("[DynamicHeap] failed to free virtual memory\n");
            heap_debugger_break();
            return mspace_morecore_failure();
        }
    }
    // Block count, size and end change only after the system calls have succeeded, so a failed
    // call leaves them as they were.
    _committed_blocks = blocks;
    this->set_size(blocks * BLOCK_SIZE);
    char *previous = _break;
    _break = new_break;
    return previous;
}

// Runs inside a locked allocation, so it just sets a flag for the report. The exchange lets one
// caller in the whole process set it.
template <int N> void DynamicHeap<N>::refuse_for_limit()
{
    if (!limit_refusal_reported.exchange(true))
        this->note_limit_refused();
    heap_debugger_output_printf("[DynamicHeap] heap %s memory limit exceeded\n", this->_name);
}

template <int N> void DynamicHeap<N>::report_limit_exceeded()
{
    heap_channel_printf(HeapChannel::ERR, "[DynamicHeap] heap %s memory limit %zu exceeded\n", this->_name,
                        _heap_size_max);
}

// Without a region of its own the heap counts what it would have committed.
template <int N> bool DynamicHeap<N>::pass_through_admits(size_t footprint, bool growing)
{
    size_t need = round_up(footprint, BLOCK_SIZE);
    if (need < BLOCK_SIZE)
        need = BLOCK_SIZE;
    // Growth within the size already counted needs no check. Here _reserved is merely a bound, as
    // no address space stands behind it.
    if (growing && need > this->size()) {
        bool limited = MemoryLimits::limits_read.load(std::memory_order_acquire);
        if (need > _reserved || (limited && need > _heap_size_max)) {
            if (limited)
                refuse_for_limit();
            return false;
        }
    }
    // Frees come here too and lower the counted size, though not below one block.
    this->set_size(need);
    return true;
}

template class DynamicHeap<0>;
template class DynamicHeap<1>;

} // namespace vko
