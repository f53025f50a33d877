#pragma once

// The final form of an in-place blob: one fixed block, zeroed once, that
// starts with the blob header and hands out room behind it. Records inside
// hold 32-bit offsets from the block's start instead of pointers, so the
// used bytes are the blob file exactly as it is written and read back, at
// whatever address it lands.

#include "veskox/collections/inplaceallocator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vko {

// The first 16 bytes of every blob, little-endian words.
struct InplaceHeader {
    uint32_t tag;      // names the kind of blob
    uint32_t version;  // compared with the version its loader expects
    uint32_t base;     // 0: the blob's pointer words are offsets from its start
    uint32_t size;     // bytes in use, header included
};
static_assert(sizeof(InplaceHeader) == 16);

namespace inplace {
// The in-place checks report this source name and these lines; tools that
// read the check texts rely on them.
inline constexpr char CHECK_SOURCE[] = "collections/inplace";
inline constexpr int BLOB_DOT_LINE = 35;
inline constexpr int BLOB_LENGTH_LINE = 37;
inline constexpr int XMB_DOT_LINE = 53;
inline constexpr int XMB_EXTENSION_LINE = 54;
inline constexpr int BDB_DOT_LINE = 68;
inline constexpr int BDB_EXTENSION_LINE = 69;
inline constexpr int OPEN_BLOB_LINE = 98;
inline constexpr int OVERFLOW_LINE = 133;
inline constexpr int COMPILE_SOURCE_LINE = 134;
inline constexpr int ARRAY_ALLOCATED_LINE = 171;
inline constexpr int STRING_ASSIGNED_LINE = 190;
} // namespace inplace

class InplaceBuffer {
public:
    // `capacity` bytes, all zero, with the header written: the tag, the
    // version, base 0 and 16 bytes in use. Capacities of 4 GB and more
    // cannot be addressed and are refused.
    InplaceBuffer(uint32_t tag, uint32_t version, size_t capacity);
    ~InplaceBuffer();
    InplaceBuffer(InplaceBuffer &&other) noexcept;
    InplaceBuffer &operator=(InplaceBuffer &&other) noexcept;

    // Room after the used bytes, its offset a multiple of the alignment; it
    // is not cleared again. Past the capacity raises "Buffer overflow" and
    // changes nothing.
    void *allocate(size_t size, size_t alignment);
    // The pooled, zero-terminated copy of the text.
    const char *string(std::string_view text);

    // The offset of memory of this buffer (0 for null) and back.
    uint32_t address_of(const void *p) const;
    void *resolve(uint32_t address) const;

    const InplaceHeader &header() const { return *reinterpret_cast<const InplaceHeader *>(_begin.get()); }
    const char *begin() const { return _begin.get(); }
    size_t capacity() const { return _size; }
    // The blob: the bytes from the start to the cursor.
    size_t used() const { return header().size; }

private:
    InplaceHeader &mutable_header() { return *reinterpret_cast<InplaceHeader *>(_begin.get()); }

    size_t _size;
    std::unique_ptr<char[]> _begin;
    inplace_detail::TextPool _strings;
};

} // namespace vko
