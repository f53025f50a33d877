#pragma once

// Reading and writing the fields of persistent records: plain values as
// their little-endian bytes, and counts that are checked against what the
// record has left before anything is sized by them.

#include "veskox/files/archive.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace vko {

class PersistentObject;

template <class T> void read_field(Archive &archive, T &value)
{
    static_assert(std::is_trivially_copyable_v<T>, "records hold plain values");
    archive.checked_read(&value, sizeof(T));
}

template <class T> T read_field(Archive &archive)
{
    T value{};
    read_field(archive, value);
    return value;
}

template <class T> void write_field(Archive &archive, const T &value)
{
    static_assert(std::is_trivially_copyable_v<T>, "records hold plain values");
    archive.checked_write(&value, sizeof(T));
}

// A u32 count of elements of element_bytes each. A count the bytes left
// cannot hold raises "[component] N what do not fit in the M bytes left of
// 'archive'", so a damaged count never becomes a huge allocation.
uint32_t read_count(Archive &archive, size_t element_bytes, const char *component, const char *what);
// The same check for a count that was read already.
void check_count(Archive &archive, uint64_t count, size_t element_bytes, const char *component, const char *what);
void write_count(Archive &archive, size_t count);

// Reads the fields that follow an object's name. A record they do not fit
// in (too short, or a count it cannot hold) raises the same error with
// " in the record of 'name' (type id N)" added, so that a damaged file
// names the object it broke at.
[[noreturn]] void raise_record_error(const PersistentObject &object, const std::range_error &error);
template <class Read> void read_fields_of(const PersistentObject &object, Read &&read)
{
    try {
        read();
    } catch (const std::range_error &error) {
        raise_record_error(object, error);
    }
}

} // namespace vko
