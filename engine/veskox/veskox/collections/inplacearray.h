#pragma once

// The arrays, texts and vectors laid out inside in-place containers
// (InplaceAllocator, InplaceBuffer) and read back from blobs (InplaceBlob).
// Each holds 32-bit words where a pointer would be, the address of its data
// in the container, so records keep the blob file's layout on every build;
// the container or blob they live in is passed to reach the data.
//
// Elements are plain words (cleared, copied as they are) or records that
// point at further data. Such records define what InplaceString and
// InplaceArray define themselves:
//   copy_from(source, from, to)  deep copy, texts through `to`'s pool;
//   valid(blob)                  everything they reach lies in the blob;
//   relocate(delta, space)       their addresses move by delta.

#include "veskox/collections/inplaceblob.h"
#include "veskox/collections/inplacebuffer.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vko {

namespace inplace_detail {

// T, or const T where the space hands out read-only memory (a const blob).
template <class T, class Space>
using ElementOf = std::conditional_t<
    std::is_const_v<std::remove_pointer_t<decltype(std::declval<Space &>().resolve(0u))>>, const T, T>;

template <class T> constexpr bool checked_one_by_one = requires(const T &e, const InplaceBlob &b) { e.valid(b); };

template <class T, class From, class To> void copy_element(T &to, const T &from, const From &source, To &target)
{
    if constexpr (requires { to.copy_from(from, source, target); })
        to.copy_from(from, source, target);
    else
        to = from;
}

template <class T, class Space>
constexpr bool relocated_one_by_one = requires(T &e, uint32_t delta, Space &space) { e.relocate(delta, space); };

// A count and the address of that many elements: what arrays and vectors
// share.
template <class T, class Count> class InplaceRun {
public:
    Count size() const { return _count; }
    uint32_t address() const { return _data; }

    template <class Space> ElementOf<T, Space> *data(Space &space) const
    {
        return static_cast<ElementOf<T, Space> *>(space.resolve(_data));
    }
    template <class Space> std::span<ElementOf<T, Space>> span(Space &space) const
    {
        return {data(space), static_cast<size_t>(_count)};
    }

    // Whether relocation may walk the elements: always in a container; in a
    // blob read from a file only when they lie in it and the checks last.
    template <class Space> bool reaches(Space &space) const
    {
        if constexpr (std::is_same_v<std::remove_const_t<Space>, InplaceBlob>)
            return space.holds(_data, static_cast<int64_t>(_count), sizeof(T), alignof(T)) &&
                   space.spend_checks(static_cast<uint64_t>(_count));
        else
            return true;
    }

    bool valid(const InplaceBlob &blob) const
    {
        if (!blob.holds(_data, static_cast<int64_t>(_count), sizeof(T), alignof(T)))
            return false;
        if constexpr (checked_one_by_one<T>) {
            if (!blob.spend_checks(static_cast<uint64_t>(_count)))
                return false;
            for (const T &e : span(blob)) {
                if (!e.valid(blob))
                    return false;
            }
        }
        return true;
    }

protected:
    // Cleared room for `count` elements, once per run.
    template <class Container> T *allocate_run(Count count, Container &container)
    {
        if (_data != 0)
            raise_assertion(inplace::CHECK_SOURCE, inplace::ARRAY_ALLOCATED_LINE, "_data == 0", "");
        if constexpr (std::is_signed_v<Count>)
            VKO_ASSERT(count >= 0, "[Inplace] Negative element count " << count);
        const size_t bytes = static_cast<size_t>(count) * sizeof(T);
        // Words on 4 bytes as in every blob; wider members get their own
        // alignment so that they can be read where they lie.
        void *p = container.allocate(bytes, std::max<size_t>(4, alignof(T)));
        std::memset(p, 0, bytes);
        _count = count;
        _data = container.address_of(p);
        return static_cast<T *>(p);
    }

    Count _count = 0;
    uint32_t _data = 0;
};

} // namespace inplace_detail

// A text inside a container: the address of its pooled, zero-terminated
// copy, 0 until assigned.
class InplaceString {
public:
    uint32_t address() const { return _s; }
    // Null while unassigned.
    template <class Space> const char *c_str(Space &space) const
    {
        return static_cast<const char *>(space.resolve(_s));
    }

    // Once per string ("_s == 0" otherwise).
    template <class Container> void assign(std::string_view text, Container &container)
    {
        if (_s != 0)
            raise_assertion(inplace::CHECK_SOURCE, inplace::STRING_ASSIGNED_LINE, "_s == 0", "");
        _s = container.address_of(container.string(text));
    }
    template <class From, class Container> void copy_from(const InplaceString &source, const From &from, Container &to)
    {
        if (const char *text = source.c_str(from))
            assign(text, to);
    }
    template <class Space> void relocate(uint32_t delta, Space &)
    {
        if (_s != 0)
            _s += delta;
    }
    bool valid(const InplaceBlob &blob) const { return _s == 0 || blob.holds_string(_s); }

private:
    uint32_t _s = 0;
};
static_assert(sizeof(InplaceString) == 4);

// A signed count and the address of the elements.
template <class T> class InplaceArray : public inplace_detail::InplaceRun<T, int32_t> {
public:
    // `count` cleared elements from the container ("_data == 0" when the
    // array has its elements already).
    template <class Container> T *allocate(int32_t count, Container &container)
    {
        return this->allocate_run(count, container);
    }

    // The source's elements copied into new room of `to`; what elements
    // point at is copied with them.
    template <class From, class Container> void copy_from(const InplaceArray &source, const From &from, Container &to)
    {
        T *target = this->allocate_run(source._count, to);
        const auto *elements = source.data(from);
        for (int32_t i = 0; i < source._count; ++i)
            inplace_detail::copy_element(target[i], elements[i], from, to);
    }

    // For data moved by `delta` inside its space: the array's address, then
    // whatever its elements point at. Arrays without elements stay as they are.
    template <class Space> void relocate(uint32_t delta, Space &space)
    {
        if (this->_data == 0)
            return;
        this->_data += delta;
        if constexpr (inplace_detail::relocated_one_by_one<T, Space>) {
            if (!this->reaches(space))
                return;
            for (T &e : this->span(space))
                e.relocate(delta, space);
        }
    }
};

// An unsigned count and the address of elements of two 32-bit words, which
// `relocate` turns into the form a blob file of either byte order keeps.
template <class T> class InplaceVector : public inplace_detail::InplaceRun<T, uint32_t> {
    static_assert(sizeof(T) == 8 && std::is_trivially_copyable_v<T>, "elements are two 32-bit words");

public:
    template <class Container> T *allocate(uint32_t count, Container &container)
    {
        return this->allocate_run(count, container);
    }

    // Before the blob is written: with `swap`, both words of every element
    // are byte-reversed first; the address becomes an offset from `base`;
    // with `swap`, the count and that offset are reversed last.
    template <class Space> void relocate(uint32_t base, bool swap, Space &space)
    {
        if (swap) {
            for (T &e : this->span(space)) {
                uint32_t words[2];
                std::memcpy(words, &e, sizeof(words));
                words[0] = __builtin_bswap32(words[0]);
                words[1] = __builtin_bswap32(words[1]);
                std::memcpy(&e, words, sizeof(words));
            }
        }
        this->_data -= base;
        if (swap) {
            this->_count = __builtin_bswap32(this->_count);
            this->_data = __builtin_bswap32(this->_data);
        }
    }
};

} // namespace vko
