#include "veskox/collections/inplacebuffer.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <cstring>

namespace vko {

namespace {
constexpr size_t HEADER_SIZE = sizeof(InplaceHeader);

size_t addressable(size_t capacity)
{
    VKO_ASSERT(capacity <= UINT32_MAX, "[InplaceBuffer] A blob of " << capacity << " bytes cannot be addressed");
    return capacity;
}
} // namespace

// Never less than a header's room, so that a tiny capacity overflows on its
// first allocation instead of the header overrunning the block.
InplaceBuffer::InplaceBuffer(uint32_t tag, uint32_t version, size_t capacity)
    : _size(addressable(capacity)), _begin(new char[std::max(capacity, HEADER_SIZE)]())
{
    mutable_header() = InplaceHeader{tag, version, 0, static_cast<uint32_t>(HEADER_SIZE)};
}

InplaceBuffer::~InplaceBuffer() = default;
InplaceBuffer::InplaceBuffer(InplaceBuffer &&other) noexcept = default;
InplaceBuffer &InplaceBuffer::operator=(InplaceBuffer &&other) noexcept = default;

void *InplaceBuffer::allocate(size_t size, size_t alignment)
{
    // Aligned by offset, so that the blob's bytes do not depend on where the
    // buffer was; blocks start on the heap's 16-byte boundary, so offsets
    // and addresses agree for every alignment the users ask for.
    const uint64_t cursor = header().size;
    const uint64_t start = alignment > 1 ? (cursor + alignment - 1) / alignment * alignment : cursor;
    if (size > _size || start > _size - size)
        raise_assertion(inplace::CHECK_SOURCE, inplace::OVERFLOW_LINE, "_header->size <= _size", "Buffer overflow");
    mutable_header().size = static_cast<uint32_t>(start + size);
    return _begin.get() + start;
}

const char *InplaceBuffer::string(std::string_view text)
{
    return _strings.copy(text, *this);
}

uint32_t InplaceBuffer::address_of(const void *p) const
{
    if (!p)
        return 0;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = reinterpret_cast<uintptr_t>(_begin.get());
    VKO_ASSERT(at >= start && at - start <= _size, "[InplaceBuffer] Not memory of this buffer");
    return static_cast<uint32_t>(at - start);
}

void *InplaceBuffer::resolve(uint32_t address) const
{
    if (address == 0)
        return nullptr;
    VKO_ASSERT(address <= _size, "[InplaceBuffer] No memory at offset " << address);
    return _begin.get() + address;
}

} // namespace vko
