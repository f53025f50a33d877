#pragma once

// A growable array that many threads may append to at once without a lock.
// Storage is a list of segments whose sizes double, so an element never moves
// once placed: a pointer to it stays valid until the vector is destroyed.
//
// Segment 0 holds indices 0 and 1, segment k (k >= 1) indices 2^k to
// 2^(k+1) - 1. The first four segments are listed in a table inside the
// vector; the first index of segment 4 moves the list to a 32-entry table on
// the heap, which covers every 32-bit index.

#include "veskox/utility/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace vko {

namespace internal {

// The source and lines the checks report: error reports and logs have
// always shown these, whatever the files' own lines are.
inline constexpr char CONCURRENT_CONTAINERS_SOURCE[] = "engine/veskox/veskox/collections/concurrent_containers";
inline constexpr int SEGMENT_ENABLED_LINE = 36;
inline constexpr int CLEAR_TABLE_LINE = 229;
inline constexpr int CLEAR_SEGMENT_LINE = 235;
inline constexpr int CLEARED_STORAGE_LINE = 251;
inline constexpr int FIRST_BLOCK_LINE = 841;
inline constexpr int AT_INDEX_LINE = 849;

struct segment_t {
    std::atomic<void *> array{nullptr};
};

// The segment table in use, read and swapped atomically.
class segment_table_ptr {
public:
    segment_table_ptr() = default;
    segment_t &operator[](size_t k) const { return _table.load()[k]; }
    segment_t *get() const { return _table.load(); }
    void set(segment_t *table) { _table.store(table); }
    bool compare_exchange(segment_t *&expected, segment_t *desired) { return _table.compare_exchange_strong(expected, desired); }
    bool operator==(std::nullptr_t) const { return _table.load() == nullptr; }

private:
    std::atomic<segment_t *> _table{nullptr};
};

class concurrent_vector_base {
public:
    static constexpr uint32_t pointers_per_short_table = 4;
    static constexpr uint32_t pointers_per_long_table = 32;

    // Storage for n elements; its owner frees it with operator delete.
    using allocator_t = void *(*)(concurrent_vector_base &vector, size_t n);
    using element_destructor_t = void (*)(void *first, size_t count);

    static uint32_t segment_index_of(uint32_t index) { return 31u - static_cast<uint32_t>(__builtin_clz(index | 1u)); }
    static uint32_t segment_base(uint32_t k) { return (uint32_t(1) << k) & ~uint32_t(1); }
    static uint32_t segment_size(uint32_t k) { return k == 0 ? 2u : uint32_t(1) << k; }

    concurrent_vector_base(const concurrent_vector_base &) = delete;
    concurrent_vector_base &operator=(const concurrent_vector_base &) = delete;

    uint32_t size() const { return my_early_size.load(); }
    // Segments allocated together with segment 0 (0 while there is none).
    uint32_t first_block() const { return my_first_block.load(); }
    bool uses_long_table() const { return my_segment.get() != my_storage; }

protected:
    explicit concurrent_vector_base(allocator_t allocator);
    ~concurrent_vector_base();

    // Claims the next index and returns its slot; the caller places the
    // element there.
    void *internal_push_back(size_t element_size, uint32_t &index);
    void *element_address(uint32_t index, size_t element_size) const;

    // Gives back every segment and the long table. Destruction and clearing
    // must not overlap any other operation.
    void internal_free();

private:
    friend struct concurrent_vector_growth;

    allocator_t vector_allocator_ptr;
    std::atomic<uint32_t> my_first_block{0};
    std::atomic<uint32_t> my_early_size{0};
    segment_table_ptr my_segment;
    segment_t my_storage[pointers_per_short_table];
};

} // namespace internal

// Elements are never destroyed one by one, so only types without a
// destructor are allowed.
template <class T> class concurrent_vector : public internal::concurrent_vector_base {
    static_assert(std::is_trivially_destructible_v<T>, "concurrent_vector never runs element destructors");

public:
    concurrent_vector() : concurrent_vector_base(&allocate_elements) {}
    ~concurrent_vector() { internal_free(); }

    // Safe on several threads at once; returns the element's index.
    uint32_t push_back(const T &value)
    {
        uint32_t index = 0;
        void *slot = internal_push_back(sizeof(T), index);
        new (slot) T(value);
        return index;
    }

    // Unchecked access to an element whose slot has been written.
    T &operator[](uint32_t index) { return *static_cast<T *>(element_address(index, sizeof(T))); }
    const T &operator[](uint32_t index) const { return *static_cast<const T *>(element_address(index, sizeof(T))); }

    T &at(uint32_t index)
    {
        VKO_ASSERT_AT(internal::CONCURRENT_CONTAINERS_SOURCE, internal::AT_INDEX_LINE, index<size(), "index out of bounds");
        return (*this)[index];
    }

private:
    static void *allocate_elements(concurrent_vector_base &, size_t n)
    {
        if (n > UINT32_MAX / sizeof(T))
            throw std::bad_alloc();
        return ::operator new(n * sizeof(T));
    }
};

} // namespace vko
