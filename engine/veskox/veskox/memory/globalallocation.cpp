/*
 * Routes global operator new and delete, and the engine's own entry points, to the default heap.
 * Every form of new ends in allocate_main or allocate_main_aligned, and every form of delete in
 * release, so a block from any of them can be given back through any other. Failure travels as an
 * exception, which the nothrow forms turn into null at the outermost level.
 */
#include "veskox/memory/globalallocation.h"

#include "veskox/memory/defaultheap.h"
#include "veskox/memory/outofmemory.h"

#include <cstring>
#include <new>

namespace vko {

namespace {

// Reached when the heap answers null. A heap whose out-of-memory handler raises gets there first,
// with its own text.
[[noreturn]] void out_of_main_memory(size_t size)
{
    raise_out_of_memory("Out of main memory", size);
}

// Null is dropped before default_heap() is called, so deleting null does not touch the heap at
// all.
void release(void *p) noexcept
{
    if (p)
        default_heap()->deallocate(DEALLOCATION_DEALLOCATE, p);
}

} // namespace

void *allocate_main(size_t size)
{
    void *p = default_heap()->allocate(ALLOCATION_ALLOCATE, nullptr, size, 1, 0, 0, 0);
    if (!p)
        out_of_main_memory(size);
    return p;
}

void *allocate_main_aligned(size_t size, size_t alignment)
{
    // Without the flag a release heap ignores the alignment argument; with it, the larger of this
    // and the heap's default counts.
    void *p = default_heap()->allocate(ALLOCATION_ALLOCATE, nullptr, size, 1, alignment, 0, ALLOCATEFLAG_ALIGNMENT);
    if (!p)
        out_of_main_memory(size);
    return p;
}

void *allocate_aligned(size_t alignment, size_t size)
{
    return allocate_main_aligned(size ? size : 1, alignment);
}

void *reallocate_main(void *p, size_t size)
{
    if (size == 0) {
        release(p);
        return nullptr;
    }
    if (!p)
        return allocate_main(size);
    // The new block is taken before the old one is released, so p stays valid if the allocation
    // raises.
    void *q = allocate_main(size);
    size_t old_size = default_heap()->allocation_size(p);
    // old_size is the usable size, which may exceed what was asked for. Going from 100 to 10 bytes
    // copies 10; growing copies the whole old block.
    std::memcpy(q, p, old_size < size ? old_size : size);
    release(p);
    return q;
}

size_t allocation_size_main(const void *p)
{
    return p ? default_heap()->allocation_size(p) : 0;
}

void *compression_allocate(void *, unsigned items, unsigned size)
{
    // Widened before multiplying: 65536 items of 65536 bytes give 4 GB, where unsigned arithmetic
    // would wrap to 0.
    size_t bytes = static_cast<size_t>(items) * size;
    return allocate_main(bytes ? bytes : 1);
}

void compression_free(void *, void *p)
{
    release(p);
}

} // namespace vko

// The replaceable global allocation functions. Failures raise
// vko::OOMException; the nothrow forms answer null instead.

void *operator new(std::size_t size)
{
    // The standard wants a distinct non-null pointer even for zero bytes.
    return vko::allocate_main(size ? size : 1);
}

void *operator new[](std::size_t size)
{
    return vko::allocate_main(size ? size : 1);
}

void *operator new(std::size_t size, std::align_val_t alignment)
{
    // The argument order turns round here: allocate_aligned takes the alignment first.
    return vko::allocate_aligned(static_cast<std::size_t>(alignment), size);
}

void *operator new[](std::size_t size, std::align_val_t alignment)
{
    return vko::allocate_aligned(static_cast<std::size_t>(alignment), size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    // The function is noexcept, so an exception that got past this handler would end the program.
    try {
        return vko::allocate_main(size ? size : 1);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return vko::allocate_main(size ? size : 1);
    } catch (...) {
        return nullptr;
    }
}

void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    try {
        return vko::allocate_aligned(static_cast<std::size_t>(alignment), size);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    try {
        return vko::allocate_aligned(static_cast<std::size_t>(alignment), size);
    } catch (...) {
        return nullptr;
    }
}

// Size and alignment arguments are ignored in all the forms below, because the heap works out a
// block's size from its pointer.
void operator delete(void *p) noexcept { vko::release(p); }
void operator delete[](void *p) noexcept { vko::release(p); }
void operator delete(void *p, std::size_t) noexcept { vko::release(p); }
void operator delete[](void *p, std::size_t) noexcept { vko::release(p); }
void operator delete(void *p, std::align_val_t) noexcept { vko::release(p); }
void operator delete[](void *p, std::align_val_t) noexcept { vko::release(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { vko::release(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { vko::release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { vko::release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { vko::release(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { vko::release(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { vko::release(p); }

// Named by the link of every program that uses the engine library, so that
// this object, and with it the allocation functions above, is always linked
// in, also where a sanitizer runtime offers its own.
extern "C" const char vko_global_allocation = 0;
