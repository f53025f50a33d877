/*
 * Owns a blob's bytes and answers whether offsets found in them may be followed. Construction
 * looks up the last zero byte once, so that texts can be checked later without a scan. The range
 * checks compare against the header's used size, so `header_fault` must have returned null before
 * they are asked.
 */
#include "veskox/collections/inplaceblob.h"

#include <cstring>

namespace vko {

namespace {
std::unique_ptr<char[]> copy_of(const void *bytes, size_t size)
{
    std::unique_ptr<char[]> block(new char[size ? size : 1]);
    // Keeps a null `bytes` with size 0 away from memcpy.
    if (size)
        std::memcpy(block.get(), bytes, size);
    return block;
}
} // namespace

InplaceBlob::InplaceBlob(const void *bytes, size_t size) : InplaceBlob(copy_of(bytes, size), size) {}

InplaceBlob::InplaceBlob(std::unique_ptr<char[]> block, size_t size) : _block(std::move(block)), _size(size)
{
    find_last_zero();
}

void InplaceBlob::find_last_zero()
{
    _has_zero = false;
    if (header_fault())
        return;
    for (size_t i = header().size; i-- > 0;) {
        if (_block[i] == 0) {
            _last_zero = i;
            _has_zero = true;
            break;
        }
    }
}

const char *InplaceBlob::header_fault() const
{
    if (_size < sizeof(InplaceHeader))
        return "shorter than its header";
    const InplaceHeader &h = header();
    if (h.size < sizeof(InplaceHeader) || h.size > _size)
        return "its used size lies outside the file";
    return nullptr;
}

bool InplaceBlob::holds(uint32_t offset, int64_t count, size_t element_size, size_t alignment) const
{
    if (count < 0)
        return false;
    if (count == 0)
        return true;  // never read, wherever it points
    // Records lie behind the header; offset 0 is "none" and never has elements.
    const uint64_t bytes = static_cast<uint64_t>(count) * element_size;
    // The offset is compared before the subtraction so that it can't wrap: with 100 used bytes,
    // offset 92 leaves 8, too few for three 4-byte elements.
    return offset >= sizeof(InplaceHeader) && offset % alignment == 0 && offset <= header().size &&
           bytes <= header().size - offset;
}

bool InplaceBlob::spend_checks(uint64_t count) const
{
    if (count > _checks_left)
        return false;
    _checks_left -= count;
    return true;
}

bool InplaceBlob::holds_string(uint32_t offset) const
{
    // With the last zero at 99, offset 99 is an empty text and offset 100 is refused.
    return offset >= sizeof(InplaceHeader) && _has_zero && offset <= _last_zero;
}

} // namespace vko
