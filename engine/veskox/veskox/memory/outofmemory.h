#pragma once

// The out-of-memory path: a heap whose allocator failed raises
// vko::OOMException from inside allocate, and remembers the failure for the
// report that the crash handler prints.

#include <cstddef>
#include <cstdint>

namespace vko {

class HeapBase;
struct HeapAnalysis;

// The handlers heaps install when they are initialised. They do not return
// normally: they raise "Out of memory in heap <name>".
bool heap_out_of_memory(HeapBase *heap, size_t size, uintptr_t data);
bool heap_out_of_memory_debug(HeapBase *heap, size_t size, uintptr_t data);

// Raises vko::OOMException with the text and size. An allocation that fails
// again while the exception itself is being built raises std::bad_alloc
// instead, so that an exhausted heap cannot recurse.
[[noreturn]] void raise_out_of_memory(const char *message, size_t size);

// The reports of the most recent failure of each policy, on ERR: the
// heap's statistics, analysis and fragmentation; the debug report also
// dumps the live blocks to a file. Nothing when no failure was seen. The
// crash handler holds both among its lock callbacks from its installation.
void heap_out_of_memory_report();
void heap_out_of_memory_report_debug();

// A heap that goes away is no longer reported.
void heap_out_of_memory_forget(const HeapBase *heap);

// How fragmented a heap is, from its analysis: free memory outside the top.
struct HeapFragmentation {
    size_t total = 0;           // bytes
    size_t blocks = 0;          // free blocks outside the top
    size_t average = 0;         // bytes per such block
    size_t free_percent = 0;    // of the free memory
    size_t total_percent = 0;   // of the heap's size
};

HeapFragmentation heap_fragmentation(const HeapAnalysis &analysis, size_t heap_size);

} // namespace vko
