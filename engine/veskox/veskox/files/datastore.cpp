#include "veskox/files/datastore.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vko {

DataStore::~DataStore() = default;

bool DataStore::valid()
{
    return true;
}

uint64_t DataStore::size()
{
    return 0;
}

bool DataStore::size_may_change()
{
    return false;
}

void DataStore::hook(const ScriptRef &)
{
}

uint32_t DataStore::zero()
{
    return 0;
}

void DataStore::flush() {}

namespace {

// The one read of both memory stores. The bounds are checked in 64 bits, so
// no position and count can wrap past the end.
uint32_t read_memory(const uint8_t *data, uint32_t size, uint64_t position, void *destination, uint32_t count)
{
    if (position >= size)
        return 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, size - position));
    if (n)
        std::memcpy(destination, data + position, n);
    return n;
}

} // namespace

ConstMemoryDataStore::ConstMemoryDataStore(const void *data, uint32_t size, bool owns_data)
    : _data(static_cast<const uint8_t *>(data)), _size(size), _owns_data(owns_data)
{
}

ConstMemoryDataStore::~ConstMemoryDataStore()
{
    if (_owns_data)
        ::operator delete(const_cast<uint8_t *>(_data));
}

uint32_t ConstMemoryDataStore::write(uint64_t, const void *, uint32_t)
{
    throw ErrorWithCStack("Cant write to const memmory data store");
}

uint32_t ConstMemoryDataStore::read(uint64_t position, void *destination, uint32_t count)
{
    return read_memory(_data, _size, position, destination, count);
}

MemoryDataStore::~MemoryDataStore()
{
    ::operator delete(_data);
}

uint32_t MemoryDataStore::write(uint64_t position, const void *source, uint32_t count)
{
    const uint64_t end = position + count;
    VKO_ASSERT(position <= UINT32_MAX && end <= UINT32_MAX,
               "[MemoryDataStore] write beyond 4 GiB at position " << position << " of " << count << " bytes");
    if (end > _capacity) {
        // Grows by a fifth plus ten bytes (the factor taken in float, as the
        // store always has), so small appends cost amortised constant time.
        const uint64_t grown = 10 + static_cast<uint64_t>(1.2f * static_cast<float>(_capacity));
        const uint64_t capacity = std::min<uint64_t>(std::max(end, grown), UINT32_MAX);
        uint8_t *data = static_cast<uint8_t *>(::operator new(std::max<uint64_t>(capacity, 1)));
        if (_size)
            std::memcpy(data, _data, _size);
        ::operator delete(_data);
        _data = data;
        _capacity = static_cast<uint32_t>(capacity);
    }
    if (position > _size)
        std::memset(_data + _size, 0, position - _size);  // no stale heap bytes in the gap
    if (count)
        std::memcpy(_data + position, source, count);
    if (end > _size)
        _size = static_cast<uint32_t>(end);
    return count;
}

uint32_t MemoryDataStore::read(uint64_t position, void *destination, uint32_t count)
{
    return read_memory(_data, _size, position, destination, count);
}

} // namespace vko
