#pragma once

// A blob read back: the owned copy of a blob file's bytes. The records in
// it are used where they lie, reached through accessors that add their
// 32-bit offsets to the block's address. Nothing in a file is trusted: a
// user checks the records it knows with `validate` (or `settle`) before it
// reads them, and after that the accessors need no checks of their own.
//
// Blobs built elsewhere may keep, instead of offsets, the addresses their
// records had when built, with that address as the header's base: `settle`
// turns them into offsets first.

#include "veskox/collections/inplacebuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vko {

class InplaceBlob {
public:
    InplaceBlob() = default;
    // A copy of the bytes, in a block aligned for any record.
    InplaceBlob(const void *bytes, size_t size);
    // Takes the block (from new char[]) holding `size` bytes.
    InplaceBlob(std::unique_ptr<char[]> block, size_t size);
    InplaceBlob(InplaceBlob &&other) noexcept = default;
    InplaceBlob &operator=(InplaceBlob &&other) noexcept = default;

    bool empty() const { return _size == 0; }
    size_t size() const { return _size; }
    const char *begin() const { return _block.get(); }
    char *begin() { return _block.get(); }
    // Only when `header_fault` is null.
    const InplaceHeader &header() const { return *reinterpret_cast<const InplaceHeader *>(_block.get()); }

    // Why the bytes are no blob, or null when the header holds: at least
    // 16 bytes and a used size within them.
    const char *header_fault() const;

    // The record at an offset; null for 0.
    const void *resolve(uint32_t offset) const { return offset ? _block.get() + offset : nullptr; }
    void *resolve(uint32_t offset) { return offset ? _block.get() + offset : nullptr; }
    template <class Root> const Root &root() const { return *static_cast<const Root *>(resolve(sizeof(InplaceHeader))); }
    template <class Root> Root &root() { return *static_cast<Root *>(resolve(sizeof(InplaceHeader))); }

    // The header and the root record with everything it reaches lie within
    // the used bytes (the records' own `valid` says what they reach), and
    // they hold offsets (base 0).
    template <class Root> bool validate() const
    {
        if (header_fault() || header().base != 0 || sizeof(Root) > header().size - sizeof(InplaceHeader))
            return false;
        _checks_left = header().size;
        return root<Root>().valid(*this);
    }

    // `validate` again after the user wrote into checked records: in a
    // hostile blob records may overlap one another, the tables that name
    // them or the end of a text, so a write can undo what was checked.
    template <class Root> bool validate_after_writes()
    {
        find_last_zero();
        return validate<Root>();
    }

    // `validate`, after turning the addresses of a blob with a base into
    // offsets: every address the root record reaches (its `relocate`) moves
    // by -base, and the base becomes 0. An array is walked only when it lies
    // in the blob; what does not stays for `validate` to refuse.
    template <class Root> bool settle()
    {
        if (!header_fault() && header().base != 0 && sizeof(Root) <= header().size - sizeof(InplaceHeader)) {
            _checks_left = header().size;
            root<Root>().relocate(0u - header().base, *this);
            reinterpret_cast<InplaceHeader *>(_block.get())->base = 0;
            find_last_zero(); // the moved words may have made or taken zero bytes
        }
        return validate<Root>();
    }

    // For the records' `valid`: `count` elements of `element_size` bytes at
    // the offset, aligned, inside the used bytes past the header.
    bool holds(uint32_t offset, int64_t count, size_t element_size, size_t alignment) const;
    // A zero-terminated text starts at the offset past the header and ends
    // inside the used bytes.
    bool holds_string(uint32_t offset) const;
    // Elements that are checked one by one spend checks of a budget as large
    // as the used bytes, which no blob of distinct records can exhaust;
    // records that point at the same data over and over cannot make a
    // check endless.
    bool spend_checks(uint64_t count) const;

private:
    void find_last_zero();

    std::unique_ptr<char[]> _block;
    size_t _size = 0;
    // The last zero byte of the used bytes; texts must end at or before it.
    size_t _last_zero = 0;
    bool _has_zero = false;
    mutable uint64_t _checks_left = 0;
};

} // namespace vko
