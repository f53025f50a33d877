/*
 * Allocation bumps a cursor in the last chunk and starts another chunk when the request does not
 * fit; the room left in the earlier one is not used again. Each chunk also records a logical
 * address, and the two translations between pointer and address search the chunk list, which stays
 * in ascending address order. There is always at least one chunk, since the constructor and reset
 * both add one, and allocate relies on that.
 */
#include "veskox/collections/inplaceallocator.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace vko {

namespace {
// Where the first chunk's addresses begin: as in a blob, whose first 16
// bytes are its header.
constexpr uint64_t FIRST_ADDRESS = 16;
constexpr uint64_t ADDRESS_LIMIT = uint64_t(1) << 32;

// The chunk after a 32-byte one at address 16 starts at 16 + 32 + 1 = 49, rounded up to 64.
uint64_t round_up_16(uint64_t value) { return (value + 15) & ~uint64_t(15); }
} // namespace

const char *inplace_detail::TextPool::remember(std::string_view text, char *room)
{
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty())
        std::memcpy(room, text.data(), text.size());
    room[text.size()] = 0;
    // The key has to view the copy, not the caller's text, which may be gone by the next lookup.
    _copies.emplace(std::string_view(room, text.size()), room);
    return room;
}

InplaceAllocator::InplaceAllocator(size_t chunk_size) : _chunk_size(chunk_size), _next_address(FIRST_ADDRESS)
{
    add_chunk(std::max<size_t>(_chunk_size, 1));
}

InplaceAllocator::~InplaceAllocator()
{
    free_chunks();
}

void InplaceAllocator::add_chunk(size_t size)
{
    const uint64_t address = _next_address;
    char *start = static_cast<char *>(::operator new(size));
    try {
        // The list may throw while growing; until the chunk is in it nothing else owns the memory,
        // so it is released here.
        _chunks.push_back(Chunk{start, 0, size, address});
    } catch (...) {
        ::operator delete(start);
        throw;
    }
    // The gap keeps one past a chunk's end apart from the next chunk's start.
    _next_address = round_up_16(address + size + 1);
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
        // With alignment 4, a position one past a boundary needs 3 bytes; the outer remainder
        // turns 4 into 0 when it is already aligned.
        const size_t padding = (alignment - at % alignment) % alignment;
        // Padding may carry the cursor past the chunk's end. It stays counted in the total even
        // when the request then goes to a new chunk.
        chunk->cursor += padding;
        _total += padding;
    }
    // The cursor is tested first, because the unsigned subtraction would wrap if it were past the
    // end.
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
    return _strings.copy(text, *this);
}

uint32_t InplaceAllocator::address_of(const void *p) const
{
    if (!p)
        return 0;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    // Nearly always the chunk being filled.
    for (auto c = _chunks.rbegin(); c != _chunks.rend(); ++c) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(c->start);
        // The end itself counts as inside, so one past an allocation that fills the chunk still
        // has an address.
        if (at >= start && at - start <= c->size) {
            const uint64_t address = c->address + (at - start);
            VKO_ASSERT(address < ADDRESS_LIMIT, "[InplaceAllocator] In-place data does not fit in 32-bit addresses");
            return static_cast<uint32_t>(address);
        }
    }
    VKO_ASSERT(false, "[InplaceAllocator] Not memory of this allocator");
    return 0;
}

void *InplaceAllocator::resolve(uint32_t address) const
{
    if (address == 0)
        return nullptr;
    // Chunks are in address order: the last one starting at or before it.
    auto after = std::upper_bound(_chunks.begin(), _chunks.end(), address,
                                  [](uint64_t a, const Chunk &c) { return a < c.address; });
    // Addresses 1 to 15 lie before the first chunk and end here.
    VKO_ASSERT(after != _chunks.begin(), "[InplaceAllocator] No memory at address " << address);
    const Chunk &c = *(after - 1);
    // Catches addresses in the gap between two chunks or beyond the last one.
    VKO_ASSERT(address - c.address <= c.size, "[InplaceAllocator] No memory at address " << address);
    return c.start + (address - c.address);
}

void InplaceAllocator::reset()
{
    free_chunks();
    // The pool's keys view text in the chunks just freed, so it must be emptied before the next
    // lookup.
    _strings.clear();
    _total = 0;
    _next_address = FIRST_ADDRESS;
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
