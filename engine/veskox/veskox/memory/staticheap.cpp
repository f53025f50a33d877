/*
 * Builds a heap inside one block whose size is fixed at construction. The constructor checks its
 * arguments, rounds the size down to whole megabytes, compares it with the largest free address
 * region, and only then takes the block with malloc and hands it to initialize. A pass-through
 * heap skips the malloc and is initialized with a null address. The destructor shuts the heap down
 * before it frees the block.
 */
#include "veskox/memory/staticheap.h"

#include "veskox/utility/bytesize.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "platform/virtualmemory.h"

#include <cstdlib>
#include <string>

namespace vko {

namespace {

// The source and lines the construction checks report: error reports and
// logs have always shown these, whatever this file's own lines are.
const char *const SOURCE = "engine/veskox/veskox/utility/staticheap";
constexpr int NAME_LINE = 28;
constexpr int SIZE_LINE = 29;
constexpr int ALIGNMENT_LINE = 30;
constexpr int LARGEST_FREE_LINE = 59;
constexpr int ALLOCATION_LINE = 64;
constexpr size_t MEGABYTE = 0x100000;
constexpr size_t REPORTED_FREE_REGION = 0x6400000;

// Called once per free region; argument points to the running maximum, a size_t. Returning true
// asks for the next region. Only regions above 100 MB (0x6400000) are logged.
bool note_free_region(uintptr_t, size_t size, void *argument)
{
    if (size > REPORTED_FREE_REGION)
        INF << "[DefaultHeap] Free block " << format_byte_size(static_cast<int64_t>(size), 1, 1000000000) << "\n"
            << std::flush;
    size_t &largest = *static_cast<size_t *>(argument);
    if (size > largest)
        largest = size;
    return true;
}

} // namespace

template <int N>
StaticHeap<N>::StaticHeap(const char *heap_name, size_t heap_size, size_t default_alignment, CriticalSection *lock,
                          HeapBacking backing)
    : Heap<N>(backing)
{
    if (heap_name == nullptr)
        raise_assertion(SOURCE, NAME_LINE, "heap_name != NULL", "invalid name");
    if (heap_size == 0)
        raise_assertion(SOURCE, SIZE_LINE, "heap_size > 0", "invalid size");
    if (default_alignment == 0)
        raise_assertion(SOURCE, ALIGNMENT_LINE, "default_alignment > 0", "invalid alignment");

    size_t largest_free = 0;
    platform::for_each_free_address_region(note_free_region, &largest_free);
    // Both sizes are rounded down to whole megabytes before they are compared: a request for 10.5
    // MB becomes 10 MB and fits a region of 10.2 MB.
    largest_free = largest_free / MEGABYTE * MEGABYTE;
    size_t size = heap_size / MEGABYTE * MEGABYTE;
    if (size > largest_free)
        raise_assertion(SOURCE, LARGEST_FREE_LINE, "heap_size <= largest_free",
                        "Cannot allocate " + format_byte_size(static_cast<int64_t>(size), 1, 1000000000) + " for " +
                            heap_name + " largest block available is " +
                            format_byte_size(static_cast<int64_t>(largest_free), 1, 1000000000));
    // Below one megabyte nothing would be left to manage.
    if (size == 0)
        raise_assertion(SOURCE, SIZE_LINE, "heap_size > 0", "invalid size");

    if (!this->_pass_through) {
        _heap_address = std::malloc(size);
        if (_heap_address == nullptr)
            raise_assertion(SOURCE, ALLOCATION_LINE, "_heap_address != NULL", "system memory allocation returned NULL");
    }
    this->_default_alignment = default_alignment;
    this->_lock = lock;
    this->initialize(heap_name, _heap_address, size);
}

template <int N> StaticHeap<N>::~StaticHeap()
{
    // The order matters: the heap manages memory inside the block, so it must be finished with it
    // before the block is freed. For a pass-through heap the address is null and free does
    // nothing.
    this->shutdown();
    std::free(_heap_address);
}

// The member definitions are visible only here, so these two are the instantiations that other
// sources can link against.
template class StaticHeap<0>;
template class StaticHeap<1>;

} // namespace vko
