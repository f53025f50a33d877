#pragma once

// A growing build area for data that is laid out once and then only read:
// memory is handed out from chunks and nothing is freed before the
// allocator is reset or destroyed. Texts are pooled, each distinct text
// stored once until the pool's map is emptied.
//
// In-place records keep 32-bit addresses instead of pointers, so the
// allocator also lays its chunks out in one 32-bit address space: chunk
// after chunk from address 16, each on a 16-byte boundary, with a gap
// between them. Address 0 stays free for "none".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vko {

namespace inplace_detail {
// The texts of one container, each stored once: the copies are made with
// the container's own `allocate` and the map keys view them.
class TextPool {
public:
    template <class Container> const char *copy(std::string_view text, Container &container)
    {
        if (auto found = _copies.find(text); found != _copies.end())
            return found->second;
        return remember(text, static_cast<char *>(container.allocate(text.size() + 1, 1)));
    }
    void clear() { _copies.clear(); }

private:
    const char *remember(std::string_view text, char *room);

    std::unordered_map<std::string_view, const char *> _copies;
};
} // namespace inplace_detail

class InplaceAllocator {
public:
    explicit InplaceAllocator(size_t chunk_size);
    ~InplaceAllocator();
    InplaceAllocator(const InplaceAllocator &) = delete;
    InplaceAllocator &operator=(const InplaceAllocator &) = delete;

    // Aligned room from the last chunk; a request that does not fit starts a
    // chunk of the larger of the chunk size and the request (not cleared).
    void *allocate(size_t size, size_t alignment);
    // The pooled, zero-terminated copy of the text.
    const char *string(std::string_view text);

    // The 32-bit address of memory handed out here (0 for null), also of
    // one byte past an allocation. Chunks beyond 4 GB of addresses serve
    // memory but have no addresses.
    uint32_t address_of(const void *p) const;
    // The memory at an address; null for 0.
    void *resolve(uint32_t address) const;

    // Frees every chunk and empties the pool, then starts one new chunk of
    // the chunk size (one byte when that is 0). Nothing handed out before
    // stays valid.
    void reset();
    // Forgets the pool; the chunks and the texts in them stay.
    void clear_strings();

    // Bytes handed out, alignment padding included.
    size_t total() const { return _total; }
    // The sum of the sizes of all chunks.
    size_t total_size() const;

private:
    struct Chunk {
        char *start;
        size_t cursor;
        size_t size;
        uint64_t address;  // where it starts in the 32-bit address space
    };

    void add_chunk(size_t size);
    void free_chunks();

    size_t _chunk_size;
    size_t _total = 0;
    uint64_t _next_address;
    std::vector<Chunk> _chunks;
    inplace_detail::TextPool _strings;
};

} // namespace vko
