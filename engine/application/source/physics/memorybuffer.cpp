/*
 * Implements the one-way byte streams. Typed stores append a value's own bytes to a growing vector
 * through store_buffer, and typed reads copy bytes out at a moving position through read_buffer.
 * Nothing adds padding, type tags or byte swapping, so a reader must ask for the same widths in
 * the same order as they were written. The base class refuses both directions, and each buffer
 * overrides the one it serves.
 */
#include "physics/memorybuffer.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <cstring>

namespace vko {

namespace {

// The one-way checks report from the physics source with the condition "0",
// and these lines: tools that handle these errors match on them.
constexpr const char *CHECK_SOURCE = "physics";
constexpr int WRITE_ONLY_LINE = 15;
constexpr int READ_ONLY_LINE = 16;

[[noreturn]] void raise_write_only() { raise_assertion(CHECK_SOURCE, WRITE_ONLY_LINE, "0", "cannot read from this"); }
[[noreturn]] void raise_read_only() { raise_assertion(CHECK_SOURCE, READ_ONLY_LINE, "0", "Cannot write to this."); }

} // namespace

uint8_t OneWayStream::read_byte() { raise_write_only(); }
uint16_t OneWayStream::read_word() { raise_write_only(); }
uint32_t OneWayStream::read_dword() { raise_write_only(); }
float OneWayStream::read_float() { raise_write_only(); }
double OneWayStream::read_double() { raise_write_only(); }
// The destination keeps whatever it held, and the caller gets no sign that nothing was read.
void OneWayStream::read_buffer(void *, size_t) {}

px::Stream &OneWayStream::store_byte(uint8_t) { raise_read_only(); }
px::Stream &OneWayStream::store_word(uint16_t) { raise_read_only(); }
px::Stream &OneWayStream::store_dword(uint32_t) { raise_read_only(); }
px::Stream &OneWayStream::store_float(float) { raise_read_only(); }
px::Stream &OneWayStream::store_double(double) { raise_read_only(); }
px::Stream &OneWayStream::store_buffer(const void *, size_t) { return *this; }

px::Stream &MemoryWriteBuffer::store_byte(uint8_t value) { return store_buffer(&value, sizeof(value)); }
px::Stream &MemoryWriteBuffer::store_word(uint16_t value) { return store_buffer(&value, sizeof(value)); }
px::Stream &MemoryWriteBuffer::store_dword(uint32_t value) { return store_buffer(&value, sizeof(value)); }
px::Stream &MemoryWriteBuffer::store_float(float value) { return store_buffer(&value, sizeof(value)); }
px::Stream &MemoryWriteBuffer::store_double(double value) { return store_buffer(&value, sizeof(value)); }

// The source must lie outside this buffer, because growing may move the stored bytes before they
// are copied.
px::Stream &MemoryWriteBuffer::store_buffer(const void *source, size_t size)
{
    if (size == 0)
        return *this;
    size_t length = _data.size();
    // The larger candidate wins: with capacity 100 and 98 bytes held, 4 more bytes reserve 150,
    // while 200 more reserve 298, which half again would not hold.
    if (_data.capacity() < length + size) // half again: cooking writes many small pieces
        _data.reserve(std::max(_data.capacity() + _data.capacity() / 2, length + size));
    _data.resize(length + size);
    std::memcpy(_data.data() + length, source, size);
    return *this;
}

MemoryReadBuffer::MemoryReadBuffer(const void *block, size_t size)
    : _block(static_cast<const uint8_t *>(block)), _size(block ? size : 0) // no block, nothing to read
{
}

// The value is uninitialised until read_buffer fills it; a block that is too short raises there,
// so no unset value is returned.
template <class T> T MemoryReadBuffer::read()
{
    T value;
    read_buffer(&value, sizeof(value));
    return value;
}

uint8_t MemoryReadBuffer::read_byte() { return read<uint8_t>(); }
uint16_t MemoryReadBuffer::read_word() { return read<uint16_t>(); }
uint32_t MemoryReadBuffer::read_dword() { return read<uint32_t>(); }
float MemoryReadBuffer::read_float() { return read<float>(); }
double MemoryReadBuffer::read_double() { return read<double>(); }

void MemoryReadBuffer::read_buffer(void *destination, size_t size)
{
    // Checked before anything changes, so a refused read leaves the position and the destination
    // as they were. The position advances only by sizes that passed here, which keeps it within
    // _size and remaining() from wrapping below zero.
    VKO_ASSERT(size <= remaining(), "[MemoryReadBuffer] Read of " << size << " bytes past the end of its block ("
                                                                  << remaining() << " left).");
    if (size == 0) // also on a null block, which memcpy may not be given
        return;
    std::memcpy(destination, _block + _position, size);
    _position += size;
}

} // namespace vko
