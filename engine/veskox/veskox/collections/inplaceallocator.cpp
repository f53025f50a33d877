#include "veskox/collections/inplaceallocator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace vko {

InplaceAllocator::InplaceAllocator(size_t chunk_size) : _chunk_size(chunk_size)
{
    add_chunk(std::max<size_t>(_chunk_size, 1));
}

InplaceAllocator::~InplaceAllocator()
{
    free_chunks();
}

void InplaceAllocator::add_chunk(size_t size)
{
    char *start = static_cast<char *>(::operator new(size));
    try {
        _chunks.push_back(Chunk{start, 0, size});
    } catch (...) {
        ::operator delete(start);
        throw;
    }
}

void InplaceAllocator::free_chunks()
{
    for (const Chunk &c : _chunks)
        ::operator delete(c.start);
    _chunks.clear();
}

void *InplaceAllocator::allocate(size_t size, size_t alignment)
{
    Chunk *chunk = &_chunks.back();
    if (alignment > 1) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(chunk->start) + chunk->cursor;
        const size_t padding = (alignment - at % alignment) % alignment;
        chunk->cursor += padding;
        _total += padding;
    }
    if (chunk->cursor > chunk->size || size > chunk->size - chunk->cursor) {
        // A fresh chunk starts at the heap's own alignment, which is enough
        // for every alignment the users ask for.
        add_chunk(std::max(size, std::max<size_t>(_chunk_size, 1)));
        chunk = &_chunks.back();
    }
    char *result = chunk->start + chunk->cursor;
    chunk->cursor += size;
    _total += size;
    return result;
}

const char *InplaceAllocator::string(std::string_view text)
{
    auto found = _strings.find(text);
    if (found != _strings.end())
        return found->second;
    char *copy = static_cast<char *>(allocate(text.size() + 1, 1));
    if (!text.empty())
        std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    _strings.emplace(std::string_view(copy, text.size()), copy);
    return copy;
}

void InplaceAllocator::reset()
{
    free_chunks();
    _strings.clear();
    _total = 0;
    add_chunk(std::max<size_t>(_chunk_size, 1));
}

void InplaceAllocator::clear_strings()
{
    _strings.clear();
}

size_t InplaceAllocator::total_size() const
{
    size_t sum = 0;
    for (const Chunk &c : _chunks)
        sum += c.size;
    return sum;
}

} // namespace vko
