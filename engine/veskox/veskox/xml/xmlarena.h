#pragma once

// The memory of one XML tree. Nodes, attribute lists and texts are bumped
// off large blocks of the default heap and never freed one by one: the tree
// gives all its blocks back at once when it goes. Nothing placed here may
// need a destructor.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vko {

class XMLArena {
public:
    // The first block; later ones double up to MAX_BLOCK_SIZE.
    static constexpr size_t MIN_BLOCK_SIZE = 4096;
    static constexpr size_t MAX_BLOCK_SIZE = size_t(1) << 20;

    XMLArena() = default;
    ~XMLArena() { release(); }
    XMLArena(const XMLArena &) = delete;
    XMLArena &operator=(const XMLArena &) = delete;

    // Pointer-aligned memory for nodes and lists.
    void *allocate(size_t bytes)
    {
        const uintptr_t at = (_cursor + (ALIGNMENT - 1)) & ~uintptr_t(ALIGNMENT - 1);
        if (at <= _end && bytes <= _end - at) {
            _cursor = at + bytes;
            return reinterpret_cast<void *>(at);
        }
        return allocate_from_new_block(bytes);
    }
    template <class T> T *allocate_array(size_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            raise_too_large();
        return static_cast<T *>(allocate(count * sizeof(T)));
    }
    // A zero-terminated copy of the text.
    const char *copy_text(std::string_view text);
    // An arena without blocks that expects about this many bytes starts
    // with one block near that size instead of a run of doubling ones.
    void expect(size_t bytes)
    {
        if (_blocks == nullptr)
            _next_block_size = std::clamp(std::bit_ceil(bytes), MIN_BLOCK_SIZE, MAX_BLOCK_SIZE);
    }

    // Gives every block back; the arena can be used again afterwards.
    void release();

    // Bytes taken from the heap, for tests and statistics.
    size_t reserved_bytes() const { return _reserved; }

private:
    static constexpr size_t ALIGNMENT = alignof(void *);
    struct Block {
        Block *next;
        size_t size;
    };

    void *allocate_from_new_block(size_t bytes);
    [[noreturn]] static void raise_too_large();

    uintptr_t _cursor = 0;
    uintptr_t _end = 0;
    Block *_blocks = nullptr;
    size_t _next_block_size = MIN_BLOCK_SIZE;
    size_t _reserved = 0;
};

} // namespace vko
