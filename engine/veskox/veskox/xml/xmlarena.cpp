#include "veskox/xml/xmlarena.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vko {

namespace {

// Whole blocks of the largest size a thread gave back, kept for its next
// document: the default heap hands large freed ranges back to the system,
// and the next parse would take them in again page by page. A thread keeps
// at most KEPT_BLOCKS of them; they go to the heap when the thread ends.
constexpr size_t KEPT_BLOCKS = 8;

struct KeptBlocks {
    void *blocks[KEPT_BLOCKS];
    size_t count = 0;
    // Trees that go after the thread's own end (statics at exit) give
    // their blocks straight back.
    bool closed = false;

    ~KeptBlocks()
    {
        closed = true;
        while (count > 0)
            ::operator delete(blocks[--count]);
    }
    void *take() { return count > 0 ? blocks[--count] : nullptr; }
    bool keep(void *block)
    {
        if (closed || count == KEPT_BLOCKS)
            return false;
        blocks[count++] = block;
        return true;
    }
};

thread_local KeptBlocks kept_blocks;

void *new_block(size_t size)
{
    if (size == XMLArena::MAX_BLOCK_SIZE) {
        if (void *block = kept_blocks.take())
            return block;
    }
    return ::operator new(size);
}

void delete_block(void *block, size_t size)
{
    if (size == XMLArena::MAX_BLOCK_SIZE && kept_blocks.keep(block))
        return;
    ::operator delete(block);
}

} // namespace

// Blocks come from the default heap and start with their header; a request
// of more than a quarter of a block gets a block of its own, so a long text
// does not waste the rest of the current block.
void *XMLArena::allocate_from_new_block(size_t bytes)
{
    constexpr size_t HEADER = (sizeof(Block) + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (bytes > SIZE_MAX - HEADER - ALIGNMENT)
        raise_too_large();
    const bool own_block = bytes > _next_block_size / 4;
    const size_t size = own_block ? HEADER + bytes : std::max(_next_block_size, HEADER + bytes);
    auto *block = static_cast<Block *>(new_block(size));
    block->size = size;
    _reserved += size;
    char *data = reinterpret_cast<char *>(block) + HEADER;
    if (own_block && _blocks != nullptr) {
        // Behind the current block, which stays the one bumped.
        block->next = _blocks->next;
        _blocks->next = block;
        return data;
    }
    block->next = _blocks;
    _blocks = block;
    _cursor = reinterpret_cast<uintptr_t>(data) + bytes;
    _end = reinterpret_cast<uintptr_t>(block) + size;
    if (!own_block)
        _next_block_size = std::min(_next_block_size * 2, MAX_BLOCK_SIZE);
    return data;
}

void XMLArena::raise_too_large() { throw std::bad_alloc(); }

const char *XMLArena::copy_text(std::string_view text)
{
    if (text.size() == SIZE_MAX)
        raise_too_large();
    char *out = static_cast<char *>(allocate(text.size() + 1));
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void XMLArena::release()
{
    for (Block *block = _blocks; block != nullptr;) {
        Block *next = block->next;
        delete_block(block, block->size);
        block = next;
    }
    _blocks = nullptr;
    _cursor = 0;
    _end = 0;
    _next_block_size = MIN_BLOCK_SIZE;
    _reserved = 0;
}

} // namespace vko
